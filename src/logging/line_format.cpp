/*
 * Builds the text the logger writes, from times and ids passed in by the caller. FormatLine puts a
 * message behind the prefix from FormatLineHeader, which converts to local time itself.
 * LogFileName and LogFileHeader take a broken-down time instead, so their caller picks the time
 * zone.
 */
#include "logging/line_format.h"

namespace logging {
namespace {

// Indexed by the Severity value, so the order must match the enum and the letters "IWEF" below.
constexpr std::string_view kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

std::string_view CompilerName() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "c++";
#endif
}

std::string_view Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

std::string_view SeverityName(Severity s) {
  int i = int(s);
  return i >= 0 && i < 4 ? kNames[i] : "UNKNOWN";
}

std::string_view BaseName(std::string_view path) {
  if (auto p = path.rfind('/'); p != std::string_view::npos) return path.substr(p + 1);
  return path;
}

std::string FormatLineHeader(Severity s, const timeval& now, int pid, const char* file, int line) {
  std::string_view name = "???";
  if (file == nullptr) {
    line = 1;
  } else {
    name = BaseName(file);
  }
  if (line < 0) line = 0;
  std::tm t{};
  time_t secs = now.tv_sec;
  localtime_r(&secs, &t);
  // The mask keeps the index within the four letters. tm_mon counts from 0, so May 12 has 4 and
  // prints as 0512.
  return fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:>7} {}:{}] ", "IWEF"[int(s) & 3],
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, long(now.tv_usec), pid,
                     name, line);
}

std::string FormatLine(Severity s, const timeval& now, int pid, const char* file, int line,
                       std::string_view msg) {
  std::string out = FormatLineHeader(s, now, pid, file, line);
  out += msg;
  // The empty test comes first because back() needs at least one character.
  if (msg.empty() || msg.back() != '\n') out += '\n';
  return out;
}

std::string LogFileName(std::string_view program, std::string_view host, std::string_view user,
                        Severity s, const std::tm& t, int pid) {
  // The time is in whole seconds, so two files of one process and severity made within a second
  // would share a name; the logger delays rotation for that reason. tm_year counts from 1900: 122
  // gives 2022.
  return fmt::format("{}.{}.{}.log.{}.{:04}{:02}{:02}-{:02}{:02}{:02}.{}", program, host, user,
                     SeverityName(s), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec, pid);
}

std::string LogFileHeader(const std::tm& t, std::string_view host) {
  return fmt::format(
      "Log file created at: {:04}/{:02}/{:02} {:02}:{:02}:{:02}\n"
      "Running on machine: {}\n"
      "Binary: Built with {} {} for {}/{}\n"
      "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n",
      t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, host,
      CompilerName(), __VERSION__, "linux", Architecture());
}

}  // namespace logging
