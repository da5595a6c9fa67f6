#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/children.h"
#include "base/fd.h"
#include "base/spawn.h"

extern char** environ;

namespace base {
namespace {

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    default:
      return nullptr;
  }
}

}  // namespace

std::string ProcessOutcome::ErrorText() const {
  if (timedOut) return "signal: killed";
  if (signaled) {
    const char* name = SignalName(signal);
    return name ? fmt::format("signal: {}", name) : fmt::format("signal: {}", signal);
  }
  if (exitCode != 0) return fmt::format("exit status {}", exitCode);
  return {};
}

std::optional<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (Executable(program)) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string_view::npos) end = p.size();
    std::string full =
        end > start ? fmt::format("{}/{}", p.substr(start, end - start), program) : "./" + program;
    if (Executable(full)) return full;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Everything a spawn plan points into, kept alive until the child is started.
struct PreparedSpawn {
  std::string path;
  std::vector<char*> argv;
  std::string marker;
  std::vector<char*> envp;
  std::uint64_t run = 0;
  SpawnPlan plan;
};

Result<void> Prepare(const ProcessSpec& req, PreparedSpawn& out) {
  auto full = LookPath(req.program);
  if (!full) {
    if (req.program.find('/') != std::string::npos)
      return Fail("fork/exec {}: {}", req.program, std::strerror(errno ? errno : ENOENT));
    return Fail("exec: \"{}\": executable file not found in $PATH", req.program);
  }
  out.path = std::move(*full);
  out.argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const auto& a : req.args) out.argv.push_back(const_cast<char*>(a.c_str()));
  out.argv.push_back(nullptr);

  // A contained run marks its environment, which everything it starts inherits, so that what
  // it leaves behind is told apart from what other runs still use.
  out.run = req.contain ? NextRun() : 0;
  if (out.run) out.marker = RunMarker(out.run);
  auto keep = [&](const char* e) {
    if (!std::string_view(e).starts_with("VIPAGENT_CHECK="))
      out.envp.push_back(const_cast<char*>(e));
  };
  if (req.environment) {
    for (const auto& e : *req.environment) keep(e.c_str());
  } else {
    for (char** e = environ; *e; ++e) keep(*e);
  }
  if (out.run) out.envp.push_back(out.marker.data());
  out.envp.push_back(nullptr);

  out.plan.path = out.path.c_str();
  out.plan.argv = out.argv.data();
  out.plan.envp = out.envp.data();
  // So the limit or a cancellation kills it whole.
  out.plan.ownGroup = req.timeout.has_value() || req.contain || req.cancelFd >= 0;
  out.plan.ownSession = req.contain;
  out.plan.runAs = req.runAs ? &*req.runAs : nullptr;
  return Ok();
}

}  // namespace

Result<StartedProcess> StartProcess(const ProcessSpec& req) {
  PreparedSpawn prep;
  if (auto r = Prepare(req, prep); !r) return Fail(r.error());
  auto spawned = SpawnKnown(prep.plan, prep.run);
  if (!spawned) return Fail("fork/exec {}: {}", prep.path, spawned.error());
  return StartedProcess{*spawned, prep.run, prep.plan.ownGroup};
}

int EndStarted(const StartedProcess& p) {
  if (p.ownGroup) ::kill(-p.pid, SIGKILL);
  int status = 0;
  while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ForgetKnown(p.pid, p.run);
  return status;
}

void SweepContainedLeftovers() {
  SweepLeftovers();
}

Result<ProcessOutcome> StartAndWait(const ProcessSpec& req) {
  int pipefd[2] = {-1, -1};
  if (req.captureStdout && ::pipe2(pipefd, O_CLOEXEC) != 0)
    return Fail("pipe: {}", std::strerror(errno));
  UniqueFd readEnd(pipefd[0]);
  UniqueFd writeEnd(pipefd[1]);

  PreparedSpawn prep;
  if (auto r = Prepare(req, prep); !r) return Fail(r.error());
  SpawnPlan& plan = prep.plan;
  const std::uint64_t run = prep.run;
  plan.stdoutFd = req.captureStdout ? writeEnd.get() : -1;
  auto spawned = SpawnKnown(plan, run);
  writeEnd.reset();
  if (!spawned) return Fail("fork/exec {}: {}", prep.path, spawned.error());
  pid_t pid = *spawned;

  ProcessOutcome out;
  auto record = [&out](int status) {
    if (WIFSIGNALED(status)) {
      out.signaled = true;
      out.signal = WTERMSIG(status);
    } else {
      out.exitCode = WEXITSTATUS(status);
    }
  };
  auto drain = [&] {
    char buf[4096];
    ssize_t r = ::read(readEnd.get(), buf, sizeof buf);
    if (r > 0) {
      out.stdoutText.append(buf, std::size_t(r));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      readEnd.reset();
    }
  };
  // Ends the run once the child has ended: its group is killed while the ended child still
  // holds its pid (so the number cannot name a newer group yet), then the child is reaped.
  auto reap = [&](int flags) {
    siginfo_t si{};
    if (::waitid(P_PID, pid, &si, WEXITED | WNOWAIT | flags) != 0 || si.si_pid != pid) return false;
    if (plan.ownGroup) ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    record(status);
    return true;
  };
  // Ends the run early (limit or cancellation): the group killed, the child reaped, and the
  // outcome says why.
  auto killGroup = [&](bool ProcessOutcome::*why) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out = ProcessOutcome{};
    out.*why = true;
    out.signaled = true;
    out.signal = SIGKILL;
  };
  // pidfd makes the child's end pollable beside its output; without it, poll in short steps.
  UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
  // A limit beyond the clock's range is held at its end instead of wrapping into the past.
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (req.timeout) {
    auto now = std::chrono::steady_clock::now();
    if (*req.timeout < std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))
      deadline = now + *req.timeout;
  }
  for (;;) {
    if (!pidfd || !readEnd) {
      // Nothing to read, or no pidfd: look for the end without blocking.
      if (reap(WNOHANG)) break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (readEnd) fds[n++] = {readEnd.get(), POLLIN, 0};
    if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (req.cancelFd >= 0) fds[n++] = {req.cancelFd, POLLIN, 0};
    int waitMs = -1;
    if (req.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      waitMs = int(std::clamp<long long>(left.count(), 0, INT_MAX - 1) + 1);
    }
    if (!pidfd) waitMs = waitMs < 0 ? 10 : std::min(waitMs, 10);
    int pr = ::poll(fds, n, waitMs);
    if (pr < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < n && pr > 0; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[k].fd == req.cancelFd) {
        killGroup(&ProcessOutcome::cancelled);
        goto done;
      }
      if (readEnd && fds[k].fd == readEnd.get()) {
        drain();
      } else if (pidfd && fds[k].fd == pidfd.get()) {
        if (reap(0)) {
          // Take what the child wrote; a grandchild that keeps the pipe open is not waited for.
          while (readEnd) {
            pollfd p{readEnd.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            drain();
          }
          goto done;
        }
      }
    }
    if (req.timeout && std::chrono::steady_clock::now() >= deadline) {
      killGroup(&ProcessOutcome::timedOut);
      break;
    }
  }
done:
  ForgetKnown(pid, run);
  // A contained run's leftovers that left its group came to the agent as orphans.
  if (req.contain) SweepLeftovers();
  return out;
}

Result<void> BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return Fail("prctl(PR_SET_CHILD_SUBREAPER): {}", std::strerror(errno));
  return Ok();
}

Result<std::string> RunCommand(const ProcessSpec& req) {
  auto r = StartAndWait(req);
  if (!r) return Fail(r.error());
  if (!r->Success()) return Fail("{}", r->ErrorText());
  return std::move(r->stdoutText);
}

}  // namespace base
