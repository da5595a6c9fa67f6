#pragma once
// Parsed forms of the logger's option values.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace logging {

struct ModulePattern {
  std::string pattern;
  bool literal = true;  // compared exactly; otherwise matched as a glob
  int level = 0;        // greater than 0
};

// "pattern=N,pattern=N": empty entries skipped, entries with N of 0 dropped.
base::Result<std::vector<ModulePattern>> ParseVmodule(std::string_view value);

// The level the first matching pattern gives a source file, 0 when none matches. A pattern
// matches the file's base name without its extension, or the name of the folder directly
// holding it: "monitor" answers for src/controller/monitor/status.cpp as well as monitor.cpp.
int ModuleLevel(const std::vector<ModulePattern>& patterns, std::string_view file);

struct BacktraceAt {
  std::string file;  // last path component of a source file, extension included
  int line = 0;      // 0: unset
};

// "file.cpp:N"; the empty text means unset.
base::Result<BacktraceAt> ParseBacktraceAt(std::string_view value);

// A decimal integer with an optional sign, like the standard integer parser: the errors are
// `parsing "x": invalid syntax` and `parsing "x": value out of range`.
base::Result<long long> ParseDecimal(std::string_view value, long long min, long long max);

}  // namespace logging
