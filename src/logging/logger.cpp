// The levelled logger: one lock keeps every line whole on all its destinations and orders
// file creation, rotation and flushing with it.
#include <errno.h>
#include <execinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/stop_signal.h"
#include "logging/identity.h"
#include "logging/json_line.h"
#include "logging/line_format.h"
#include "logging/log_file.h"
#include "logging/logging.h"
#include "logging/option_values.h"
#include "logging/testing.h"

namespace logging {

std::atomic<int> g_verbosity{0};
std::atomic<bool> g_hasVmodule{false};

namespace {

std::atomic<int> g_format{int(Format::Text)};

constexpr std::uint64_t kMaxFileSize = 1887436800;  // 1800 MiB
constexpr auto kFlushInterval = std::chrono::seconds(30);
constexpr auto kFatalFlushLimit = std::chrono::seconds(10);
// How long a failed write waits for the orderly shutdown before the process ends anyway.
constexpr auto kShutdownHookLimit = std::chrono::seconds(30);
// How long lines go to standard error only after a log file could not be created.
constexpr std::time_t kCreateRetrySeconds = 30;

struct State {
  std::mutex mu;
  std::optional<Identity> id;
  bool toStderr = false;
  bool alsoToStderr = false;
  int threshold = int(Severity::ERROR);
  std::vector<ModulePattern> vmodule;
  BacktraceAt traceAt;
  std::string logDir;
  std::optional<LogFile> files[4];
  std::uint64_t maxFileSize = kMaxFileSize;
  bool flushThreadStarted = false;
  std::function<void()> shutdownHook;
  bool failing = false;          // a write failed: the process is ending with status 2
  std::time_t noFilesUntil = 0;  // a file could not be created: standard error until then
};

// Never destroyed: threads may log while the process exits.
State& S() {
  static State* s = new State;
  return *s;
}

// Bumped by every Configure so that call sites look their vmodule level up again.
std::atomic<unsigned> g_generation{1};

const Identity& IdLocked(State& s) {
  if (!s.id) s.id = ReadIdentity(program_invocation_name ? program_invocation_name : "");
  return *s.id;
}

void WriteStderr(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(2, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(std::size_t(n));
  }
}

// The first failed write ends the process with status 2 after the orderly shutdown; the
// shutdown runs on a thread of its own, since the thread that met the failure may hold locks
// the shutdown needs. Until the end, lines go to standard error only.
void WriteFailedLocked(State& s, const base::Error& err);

void FlushAllLocked(State& s) {
  for (int k = int(Severity::FATAL); k >= int(Severity::INFO); --k) {
    if (!s.files[k]) continue;
    if (auto r = s.files[k]->FlushAndSync(); !r && !s.failing) WriteFailedLocked(s, r.error());
  }
}

[[noreturn]] void EndWithStatus2() {
  State& s = S();
  {
    std::lock_guard lock(s.mu);
    for (auto& f : s.files)
      if (f) (void)f->FlushAndSync();
  }
  std::_Exit(2);
}

void WriteFailedLocked(State& s, const base::Error& err) {
  if (s.failing) return;
  s.failing = true;
  WriteStderr(fmt::format("log: exiting because of error: {}\n", err.message()));
  std::function<void()> hook = s.shutdownHook;
  if (!hook) {
    for (auto& f : s.files)
      if (f) (void)f->FlushAndSync();
    std::_Exit(2);
  }
  std::thread([hook] {
    auto done = base::NewStopSignal();
    std::thread([hook, done] {
      hook();
      done->Give();
    }).detach();
    if (!done->WaitFor(kShutdownHookLimit))
      WriteStderr(fmt::format("log: shutdown took longer than {}s\n", kShutdownHookLimit.count()));
    EndWithStatus2();
  }).detach();
}

std::vector<std::string> LogDirs(const State& s) {
  std::vector<std::string> dirs;
  if (!s.logDir.empty()) dirs.push_back(s.logDir);
  const char* tmp = std::getenv("TMPDIR");
  dirs.push_back(tmp && *tmp ? tmp : "/tmp");
  return dirs;
}

// Fills every empty slot from `sev` down, stopping at the first filled one; the files made
// together share one creation time.
base::Result<void> CreateFilesLocked(State& s, int sev, std::time_t now) {
  auto dirs = LogDirs(s);
  for (int k = sev; k >= 0 && !s.files[k]; --k) {
    auto f = LogFile::Create(IdLocked(s), Severity(k), now, dirs);
    if (!f) return base::Fail(f.error());
    s.files[k].emplace(std::move(*f));
  }
  return base::Ok();
}

// A file that cannot be created leaves the lines to standard error, and creation is tried
// again after kCreateRetrySeconds, instead of ending the process: running out of
// descriptors for a moment must not take the agent down.
void CreateFailedLocked(State& s, const base::Error& err, std::time_t now) {
  WriteStderr(
      fmt::format("{}; writing to standard error for {}s\n", err.message(), kCreateRetrySeconds));
  s.noFilesUntil = now + kCreateRetrySeconds;
}

// Returns false when the line could not go to the file.
bool WriteFileLocked(State& s, int k, std::string_view data, std::time_t now) {
  LogFile& f = *s.files[k];
  // A new file made within the same second would take the old one's name and truncate it, so
  // rotation waits for the next second.
  if (f.BytesWritten() + data.size() >= s.maxFileSize && now != f.Created()) {
    if (auto r = f.FlushBuffer(); !r) {
      WriteFailedLocked(s, r.error());
      return false;
    }
    s.files[k].reset();
    auto nf = LogFile::Create(IdLocked(s), Severity(k), now, LogDirs(s));
    if (!nf) {
      CreateFailedLocked(s, nf.error(), now);
      return false;
    }
    s.files[k].emplace(std::move(*nf));
  }
  if (auto r = s.files[k]->Write(data); !r) {
    WriteFailedLocked(s, r.error());
    return false;
  }
  return true;
}

void OutputLocked(State& s, Severity sev, std::string_view data, std::time_t now) {
  if (s.toStderr || s.failing) {
    WriteStderr(data);
    return;
  }
  int k = std::clamp(int(sev), 0, 3);
  bool onStderr = s.alsoToStderr || int(sev) >= s.threshold;
  if (onStderr) WriteStderr(data);
  if (!s.files[k] && now >= s.noFilesUntil) {
    if (auto r = CreateFilesLocked(s, k, now); !r) {
      if (!onStderr) WriteStderr(data);
      onStderr = true;
      CreateFailedLocked(s, r.error(), now);
    }
  }
  // The line appears somewhere: on standard error when its own file is missing or failed.
  bool written = s.files[k].has_value();
  for (int j = k; j >= 0 && !s.failing; --j) {
    if (s.files[j] && !WriteFileLocked(s, j, data, now) && j == k) written = false;
  }
  if (!written && !onStderr) WriteStderr(data);
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) out += fmt::format("    {}\n", syms ? syms[i] : "??");
  std::free(syms);
  return out;
}

[[noreturn]] void FatalExit() {
  auto done = base::NewStopSignal();
  std::thread([done] {
    Flush();
    done->Give();
  }).detach();
  if (!done->WaitFor(kFatalFlushLimit))
    WriteStderr(fmt::format("log: flush took longer than {}s\n", kFatalFlushLimit.count()));
  std::_Exit(1);
}

}  // namespace

void Init(const char* argv0) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.id = ReadIdentity(argv0 ? argv0 : "");
  if (s.flushThreadStarted) return;
  s.flushThreadStarted = true;
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kFlushInterval);
      Flush();
    }
  }).detach();
}

void Configure(const Options& o) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.toStderr = o.logtostderr;
  s.alsoToStderr = o.alsologtostderr;
  s.threshold = int(o.stderrthreshold);
  s.vmodule = ParseVmodule(o.vmodule).value_or(std::vector<ModulePattern>{});
  s.traceAt = o.log_backtrace_at.empty()
                  ? BacktraceAt{}
                  : ParseBacktraceAt(o.log_backtrace_at).value_or(BacktraceAt{});
  s.logDir = o.log_dir;
  g_format.store(int(o.log_format));
  g_verbosity.store(o.v);
  g_hasVmodule.store(!s.vmodule.empty());
  g_generation.fetch_add(1);
}

bool VModuleLevelAtLeast(int n, VSite* site, const char* file) {
  unsigned gen = g_generation.load(std::memory_order_acquire);
  if (site->generation.load(std::memory_order_acquire) == gen) {
    int cached = site->level.load(std::memory_order_relaxed);
    if (cached >= 0) return cached >= n;
  }
  State& s = S();
  int level = 0;
  {
    std::lock_guard lock(s.mu);
    level = ModuleLevel(s.vmodule, file ? file : "");
  }
  site->level.store(level, std::memory_order_relaxed);
  site->generation.store(gen, std::memory_order_release);
  return level >= n;
}

void Log(Severity sev, const char* file, int line, std::string_view msg) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  State& s = S();
  std::unique_lock lock(s.mu);
  const bool trace =
      s.traceAt.line > 0 && file && line == s.traceAt.line && BaseName(file) == s.traceAt.file;
  std::string data;
  if (CurrentFormat() == Format::Json) {
    std::string level(SeverityName(sev));
    for (char& c : level) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::vector<JsonField> fields;
    if (trace) fields.emplace_back("stack", StackTrace());
    data = FormatJsonLine(level, now, file, line, msg, fields);
  } else {
    data = FormatLine(sev, now, IdLocked(s).pid, file, line, msg);
    if (trace) data += StackTrace();
  }
  OutputLocked(s, sev, data, now.tv_sec);
  if (sev == Severity::FATAL) {
    lock.unlock();
    FatalExit();
  }
}

Format CurrentFormat() {
  return Format(g_format.load(std::memory_order_relaxed));
}

void Fatal(const char* file, int line, std::string_view msg) {
  Log(Severity::FATAL, file, line, msg);
  std::_Exit(1);  // not reached: Log ends the process on a FATAL line
}

void Flush() {
  State& s = S();
  std::lock_guard lock(s.mu);
  FlushAllLocked(s);
}

void SetShutdownHook(std::function<void()> hook) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.shutdownHook = std::move(hook);
}

namespace testing {

void SetMaxFileSize(std::uint64_t bytes) {
  std::lock_guard lock(S().mu);
  S().maxFileSize = bytes;
}

std::uint64_t MaxFileSize() {
  std::lock_guard lock(S().mu);
  return S().maxFileSize;
}

void CloseFiles() {
  State& s = S();
  std::lock_guard lock(s.mu);
  FlushAllLocked(s);
  for (auto& f : s.files) f.reset();
  s.noFilesUntil = 0;
}

Identity CurrentIdentity() {
  std::lock_guard lock(S().mu);
  return IdLocked(S());
}

}  // namespace testing
}  // namespace logging
