#include "base/children.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"

namespace base {
namespace {

// The children of a process are the children of all its threads.
// Spawns run in parallel; a sweep waits for those in progress and holds new ones back while it
// lists and kills, so it never takes a child that is started but not yet recorded.
struct Known {
  std::mutex mu;
  std::condition_variable cv;
  int spawning = 0;           // spawns in progress
  bool sweeping = false;      // a sweep is listing and killing
  std::map<pid_t, int> pids;  // a count: a reaped pid may come back before it is forgotten
  std::set<std::uint64_t> running;
  std::mutex sweepMu;  // one sweep at a time, so no two kill the same pid
};

// The process's children are process-wide, so is this record of them.
Known& State() {
  static Known k;
  return k;
}

std::string ReadSmall(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd) return out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc/self/task"));
  if (!dir) return out;
  while (dirent* d = ::readdir(dir.get())) {
    if (d->d_name[0] == '.') continue;
    std::string text = ReadSmall(fmt::format("/proc/self/task/{}/children", d->d_name), 1 << 20);
    std::string_view rest = text;
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      auto word = rest.substr(0, sp);
      pid_t pid = 0;
      for (char c : word) pid = pid * 10 + (c - '0');
      if (pid > 0) out.push_back(pid);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  return out;
}

// The run whose mark the process carries; 0 when it carries none or cannot be read.
std::uint64_t MarkOf(pid_t pid) {
  std::string env = ReadSmall(fmt::format("/proc/{}/environ", pid), 1 << 20);
  constexpr std::string_view kKey = "VIPAGENT_CHECK=";
  std::string_view rest = env;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    auto entry = rest.substr(0, end);
    if (entry.starts_with(kKey)) {
      std::uint64_t run = 0;
      for (char c : entry.substr(kKey.size())) {
        if (c < '0' || c > '9') return 0;
        run = run * 10 + std::uint64_t(c - '0');
      }
      return run;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}

}  // namespace

std::string RunMarker(std::uint64_t run) {
  return fmt::format("VIPAGENT_CHECK={}", run);
}

std::uint64_t NextRun() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

Result<pid_t> SpawnKnown(const SpawnPlan& plan, std::uint64_t run) {
  Known& k = State();
  std::unique_lock lock(k.mu);
  k.cv.wait(lock, [&] { return !k.sweeping; });
  ++k.spawning;
  lock.unlock();
  auto pid = Spawn(plan);
  lock.lock();
  if (--k.spawning == 0) k.cv.notify_all();
  if (!pid) return pid;
  ++k.pids[*pid];
  if (run) k.running.insert(run);
  return pid;
}

void ForgetKnown(pid_t pid, std::uint64_t run) {
  Known& k = State();
  std::lock_guard lock(k.mu);
  if (auto it = k.pids.find(pid); it != k.pids.end() && --it->second == 0) k.pids.erase(it);
  if (run) k.running.erase(run);
}

void SweepLeftovers() {
  using namespace std::chrono_literals;
  Known& k = State();
  std::lock_guard sweep(k.sweepMu);
  // Bounded: each round takes one generation of a tree of leftovers.
  for (int round = 0; round < 16; ++round) {
    // The listing and the marks are read without holding spawns back: candidates are the
    // children not known at the listing, with the mark each carried.
    std::vector<std::pair<pid_t, std::uint64_t>> candidates;
    {
      auto children = Children();
      std::lock_guard lock(k.mu);
      for (pid_t pid : children)
        if (!k.pids.contains(pid)) candidates.emplace_back(pid, 0);
    }
    if (candidates.empty()) return;
    for (auto& [pid, mark] : candidates) mark = MarkOf(pid);
    // Then, with no spawn in progress, every child started before is known: one that was
    // listed before it was recorded (its mark read before its exec) is skipped now.
    std::vector<pid_t> victims;
    {
      std::unique_lock lock(k.mu);
      k.sweeping = true;
      k.cv.wait(lock, [&] { return k.spawning == 0; });
      for (auto [pid, mark] : candidates) {
        if (k.pids.contains(pid)) continue;
        if (mark && k.running.contains(mark)) continue;
        // Killed while the lock is held: no child started later can have taken the pid,
        // since only a sweep reaps these.
        ::kill(pid, SIGKILL);
        victims.push_back(pid);
      }
      k.sweeping = false;
      k.cv.notify_all();
    }
    if (victims.empty()) return;
    for (pid_t pid : victims) {
      // A process in an uninterruptible wait may take a moment to die.
      for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(5ms);
    }
  }
}

}  // namespace base
