#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"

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

Result<ProcessOutcome> StartAndWait(const ProcessSpec& req) {
  auto full = LookPath(req.program);
  if (!full) {
    if (req.program.find('/') != std::string::npos)
      return Fail("fork/exec {}: {}", req.program, std::strerror(errno ? errno : ENOENT));
    return Fail("exec: \"{}\": executable file not found in $PATH", req.program);
  }

  int pipefd[2] = {-1, -1};
  if (req.captureStdout && ::pipe2(pipefd, O_CLOEXEC) != 0)
    return Fail("pipe: {}", std::strerror(errno));
  UniqueFd readEnd(pipefd[0]);
  UniqueFd writeEnd(pipefd[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (req.captureStdout)
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Own group, so the limit or a cancellation kills it whole.
  const bool ownGroup = req.timeout || req.cancelFd >= 0;
  if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, full->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();
  if (rc != 0) return Fail("fork/exec {}: {}", *full, std::strerror(rc));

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
    int status = 0;
    if (!pidfd || !readEnd) {
      // Nothing to read, or no pidfd: look for the end without blocking.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        record(status);
        break;
      }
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
        if (::waitpid(pid, &status, 0) == pid) {
          record(status);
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
  // With its own group: take any children it left behind too.
  if (ownGroup) ::kill(-pid, SIGKILL);
  return out;
}

Result<std::string> RunCommand(const ProcessSpec& req) {
  auto r = StartAndWait(req);
  if (!r) return Fail(r.error());
  if (!r->Success()) return Fail("{}", r->ErrorText());
  return std::move(r->stdoutText);
}

}  // namespace base
