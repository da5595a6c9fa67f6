// Minimal logger: standard error only. The full logger (files, rotation, vmodule, flush
// thread) replaces this file.
#include "logging/logging.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {

std::atomic<int> g_verbosity{0};
std::atomic<bool> g_hasVmodule{false};

namespace {
std::mutex g_mu;
}

void Init(const char*) {}
// Of all the options only the verbosity is applied; VEnabled compares it with the level of each
// verbose call.
void Configure(const Options& o) { g_verbosity = o.v; }
std::string CheckVmodule(std::string_view) { return {}; }
std::string CheckBacktraceAt(std::string_view) { return {}; }
// VEnabled calls this only while g_hasVmodule is true. Answering false leaves the global verbosity
// as the only thing that can enable a verbose line.
bool VModuleLevelAtLeast(int, VSite*, const char*) { return false; }
void Flush() {}

void Log(Severity s, const char* file, int line, std::string_view msg) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm t{};
  localtime_r(&tv.tv_sec, &t);
  std::string_view f = file;
  // Only the last path component goes into the header: "src/logging/logging.cpp" is logged as
  // "logging.cpp".
  if (auto p = f.rfind('/'); p != std::string_view::npos) f = f.substr(p + 1);
  // The severity's number picks its letter, so the string must keep the enum's order: WARNING is 1
  // and gives 'W'.
  std::string out = fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:>7} {}:{}] {}", "IWEF"[int(s)],
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                                tv.tv_usec, getpid(), f, line, msg);
  if (out.empty() || out.back() != '\n') out += '\n';
  // The line is complete before the lock is taken, so threads wait for each other only during the
  // write.
  std::lock_guard lock(g_mu);
  (void)!::write(2, out.data(), out.size());
}

void Fatal(const char* file, int line, std::string_view msg) {
  Log(Severity::FATAL, file, line, msg);
  // Log has already written to the descriptor, so skipping exit handlers and static destructors
  // loses nothing of this line.
  std::_Exit(1);
}

namespace speaker {
namespace {
std::atomic<int> g_level{int(Level::Info)};
}
void SetLevel(Level l) { g_level = int(l); }
bool Enabled(Level l) { return int(l) >= g_level.load(); }
void Write(Level l, std::string_view msg, std::initializer_list<Field> fields) {
  if (!Enabled(l)) return;
  static const char* names[] = {"debug", "info", "warning", "error"};
  std::string out = fmt::format("level={} msg=\"{}\"", names[int(l)], msg);
  for (const auto& f : fields) out += fmt::format(" {}={}", f.key, f.value);
  out += '\n';
  (void)!::write(2, out.data(), out.size());
}
}  // namespace speaker

}  // namespace logging
