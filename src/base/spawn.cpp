#include "base/spawn.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace base {
namespace {

// posix_spawn for the common case: no copy of the agent's memory.
Result<pid_t> SpawnPlain(const SpawnPlan& plan) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (plan.stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, plan.stdoutFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Whatever the agent holds without close-on-exec (a library's socket) stays behind too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (plan.ownSession)
    flags |= POSIX_SPAWN_SETSID;
  else if (plan.ownGroup)
    flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, plan.path, &actions, &attr, plan.argv, plan.envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail("{}", std::strerror(rc));
  return pid;
}

// The child's side of SpawnAs: system calls only (the agent may have other threads holding
// locks), ids changed by raw calls that act on this process alone.
[[noreturn]] void BecomeChild(const SpawnPlan& plan, int errFd, int devNull) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = 0;
  auto check = [&](long rc) {
    if (rc < 0 && err == 0) err = errno;
  };
  if (plan.ownSession)
    check(::setsid());
  else if (plan.ownGroup)
    check(::setpgid(0, 0));
  check(::dup2(devNull, 0));
  check(::dup2(plan.stdoutFd >= 0 ? plan.stdoutFd : devNull, 1));
  check(::dup2(devNull, 2));
  // errFd is close-on-exec, so it may stay open past this point.
  if (errFd > 3) check(::syscall(SYS_close_range, 3, errFd - 1, 0));
  check(::syscall(SYS_close_range, errFd + 1, ~0U, 0));
  const Credentials& c = *plan.runAs;
  check(::syscall(SYS_setgroups, c.groups.size(), c.groups.data()));
  check(::syscall(SYS_setresgid, c.gid, c.gid, c.gid));
  check(::syscall(SYS_setresuid, c.uid, c.uid, c.uid));
  // A uid other than 0 has lost its capabilities with the change; uid 0 loses them here.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  check(::syscall(SYS_capset, &hdr, data));
  check(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0));
  check(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
  if (err == 0) {
    ::execve(plan.path, plan.argv, plan.envp);
    err = errno;
  }
  (void)!::write(errFd, &err, sizeof err);
  ::_exit(127);
}

// fork for a change of user, which posix_spawn cannot make. A close-on-exec pipe tells the
// parent whether the exec was reached.
Result<pid_t> SpawnAs(const SpawnPlan& plan) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail("{}", std::strerror(errno));
  UniqueFd readErr(p[0]), writeErr(p[1]);
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return Fail("{}", std::strerror(errno));
  // No handler of the agent may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) BecomeChild(plan, writeErr.get(), devNull.get());
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail("{}", std::strerror(forkErr));
  writeErr.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(readErr.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == ssize_t(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    return Fail("{}", std::strerror(err));
  }
  return pid;
}

}  // namespace

Result<pid_t> Spawn(const SpawnPlan& plan) {
  return plan.runAs ? SpawnAs(plan) : SpawnPlain(plan);
}

}  // namespace base
