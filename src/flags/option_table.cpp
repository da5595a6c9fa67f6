/*
 * Holds the table that ties an option's name and help text to a function storing its value in a
 * CommandLine. Options builds it once through MakeTable and hands out a view of it. A setter gets
 * the value as text, checks it where the option restricts its form, and reports a refusal as a
 * non-empty string, leaving the CommandLine as it was.
 */
#include "flags/option_table.h"

#include <optional>
#include <vector>

namespace flags {

// Compares exact spellings, so tRUE or yes gives nullopt, which callers must keep apart from a
// parsed false.
std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False")
    return false;
  return std::nullopt;
}

namespace {

std::string SetBool(bool& out, std::string_view v) {
  auto b = ParseBool(v);
  // Returns before the store, so a bad value leaves the earlier setting in place.
  if (!b) return "parse error";
  out = *b;
  return {};
}

// Entries follow the field order of Option. A new one goes in at its alphabetical place, because
// the header promises name order. The default text is for display: changing it does not alter the
// value a CommandLine starts with.
std::vector<Option> MakeTable() {
  return {
      {"alsologtostderr", "", "log to standard error as well as files", "", true,
       [](CommandLine& c, std::string_view v) { return SetBool(c.log.alsologtostderr, v); }},
      {"check-config", "",
       "check the configuration file as a start or a reload would, list every refusal, exit 0 "
       "or 1",
       "", true, [](CommandLine& c, std::string_view v) { return SetBool(c.checkConfig, v); }},
      {"config", "string", "Path to config file", "", false,
       [](CommandLine& c, std::string_view v) {
         c.config = std::string(v);
         return std::string();
       }},
      {"log_backtrace_at", "file:N", "when logging hits line file:N, emit a stack trace", "", false,
       [](CommandLine& c, std::string_view v) {
         // The text is stored as given once the check passes; logging::Configure parses it again
         // later.
         std::string err = logging::CheckBacktraceAt(v);
         if (err.empty()) c.log.log_backtrace_at = std::string(v);
         return err;
       }},
      {"log_dir", "string", "If non-empty, write log files in this directory", "", false,
       [](CommandLine& c, std::string_view v) {
         c.log.log_dir = std::string(v);
         return std::string();
       }},
      {"log_format", "text|json", "the form of log lines: text, or one JSON object per line",
       "text", false,
       [](CommandLine& c, std::string_view v) {
         auto f = logging::ParseFormat(v);
         if (!f) return f.error().message();
         c.log.log_format = *f;
         return std::string();
       }},
      {"logtostderr", "", "log to standard error instead of files", "", true,
       [](CommandLine& c, std::string_view v) { return SetBool(c.log.logtostderr, v); }},
      {"stderrthreshold", "severity", "logs at or above this threshold go to stderr", "ERROR",
       false,
       [](CommandLine& c, std::string_view v) {
         auto s = logging::ParseSeverity(v);
         if (!s) return s.error().message();
         c.log.stderrthreshold = *s;
         return std::string();
       }},
      {"v", "int", "log level for V logs", "", false,
       [](CommandLine& c, std::string_view v) {
         auto n = logging::ParseVerbosity(v);
         if (!n) return n.error().message();
         c.log.v = *n;
         return std::string();
       }},
      {"version", "", "print the version and build, then exit", "", true,
       [](CommandLine& c, std::string_view v) { return SetBool(c.version, v); }},
      {"vmodule", "pattern=N,...",
       "comma-separated list of pattern=N settings for file-filtered logging", "", false,
       [](CommandLine& c, std::string_view v) {
         // Configure replaces a list it cannot parse with an empty one and reports nothing, so a
         // bad pattern has to be refused here.
         std::string err = logging::CheckVmodule(v);
         if (err.empty()) c.log.vmodule = std::string(v);
         return err;
       }},
  };
}

}  // namespace

std::span<const Option> Options() {
  // Built on the first call and never deleted, so the returned span stays valid even while static
  // objects are destroyed at exit.
  static const std::vector<Option>* table = new std::vector<Option>(MakeTable());
  return *table;
}

}  // namespace flags
