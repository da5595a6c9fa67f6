#pragma once
// The process-wide levelled logger: INFO, WARNING, ERROR and FATAL lines with a header of
// severity, time, process ID and call site, written to per-severity log files and to standard
// error as the options decide. Use the macros; they carry the call site.
#include <atomic>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace logging {

enum class Severity { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

// The form of every line, the levelled logger's and the speaker's alike.
enum class Format { Text, Json };

// The logger options of the command line.
struct Options {
  bool logtostderr = false;
  bool alsologtostderr = false;
  int v = 0;
  Severity stderrthreshold = Severity::ERROR;
  std::string vmodule;           // already validated text, applied by Configure
  std::string log_backtrace_at;  // "file:N" or empty
  std::string log_dir;
  Format log_format = Format::Text;
};

// Step 1 of start-up: identity (pid, program, host, user) and the flush thread.
void Init(const char* argv0);
// Applies the options read from the command line (before anything is logged).
void Configure(const Options& opts);

// Validators used by the option parser; the error text is the option's own error.
// Each returns an empty string when the value is accepted.
std::string CheckVmodule(std::string_view value);
std::string CheckBacktraceAt(std::string_view value);
// The values of "v" (a signed 32-bit decimal integer) and "stderrthreshold" (a severity name
// in any letter case, or any decimal integer taken as a severity number). The error is the
// integer parser's: `parsing "abc": invalid syntax`.
base::Result<int> ParseVerbosity(std::string_view value);
base::Result<Severity> ParseSeverity(std::string_view value);
// "text" or "json".
base::Result<Format> ParseFormat(std::string_view value);
// The form Configure chose; the speaker's logger follows it.
Format CurrentFormat();

void Log(Severity s, const char* file, int line, std::string_view msg);
// The message of the list form of a log call: the values in their {} form, separated by
// single spaces.
template <class... Args>
std::string JoinValues(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, out += fmt::format("{}", args)), ...);
  return out;
}
[[noreturn]] void Fatal(const char* file, int line, std::string_view msg);
// Writes every file's buffer out and syncs it.
void Flush();
// Run on a thread of its own when a log file cannot be written (a full disk), before the
// process ends with status 2, so that the agent leaves the host as an orderly shutdown does.
// Lines logged meanwhile go to standard error only.
void SetShutdownHook(std::function<void()> hook);

// A per-call-site cache for the verbosity test; -1 means not looked up yet. The generation
// tells which vmodule setting the cached level belongs to.
struct VSite {
  std::atomic<int> level{-1};
  std::atomic<unsigned> generation{0};
};
extern std::atomic<int> g_verbosity;
extern std::atomic<bool> g_hasVmodule;
bool VModuleLevelAtLeast(int n, VSite* site, const char* file);
// The verbosity test for level n at a call site.
inline bool VEnabled(int n, VSite* site, const char* file) {
  if (g_verbosity.load(std::memory_order_relaxed) >= n) return true;
  if (!g_hasVmodule.load(std::memory_order_relaxed)) return false;
  return VModuleLevelAtLeast(n, site, file);
}

// The BGP speaker's own logger: key=value lines (or JSON objects) on standard error only.
namespace speaker {
enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3 };
struct Field {
  std::string key;
  std::string value;
};
void SetLevel(Level l);
bool Enabled(Level l);
// `where` is the call site, written in the JSON form.
void Write(Level l, std::string_view msg, std::initializer_list<Field> fields,
           std::source_location where = std::source_location::current());
// The same for fields gathered at run time.
void Write(Level l, std::string_view msg, const std::vector<Field>& fields,
           std::source_location where = std::source_location::current());
}  // namespace speaker

}  // namespace logging

#define LOG_INFO(...) \
  ::logging::Log(::logging::Severity::INFO, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define LOG_WARNING(...) \
  ::logging::Log(::logging::Severity::WARNING, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define LOG_ERROR(...) \
  ::logging::Log(::logging::Severity::ERROR, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
// The list form: LOG_ERROR_VALUES("Failed to check app", name, err) logs the values separated
// by single spaces.
#define LOG_ERROR_VALUES(...) \
  ::logging::Log(::logging::Severity::ERROR, __FILE__, __LINE__, ::logging::JoinValues(__VA_ARGS__))
#define LOG_FATAL(...) ::logging::Fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
// True when the verbosity test for level n passes at this call site.
#define V_ON(n)                                         \
  ::logging::VEnabled((n),                              \
                      []() {                            \
                        static ::logging::VSite vsite_; \
                        return &vsite_;                 \
                      }(),                              \
                      __FILE__)
// An INFO line written only when the verbosity test for level n passes.
#define VLOG(n, ...)                                                            \
  do {                                                                          \
    static ::logging::VSite vlog_site_;                                         \
    if (::logging::VEnabled((n), &vlog_site_, __FILE__)) LOG_INFO(__VA_ARGS__); \
  } while (0)
