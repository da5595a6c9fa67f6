/*
 * Finds the running binary's path and replaces the process image with it, putting the caller's
 * signal mask back if the exec fails.
 */
#include "restart/exec_self.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/errno_text.h"

namespace restart {

std::string OwnBinaryPath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  // readlink adds no terminating NUL, so n sets the length.
  return std::string(buf.data(), std::size_t(n));
}

base::Error ExecAgain(const std::string& path, char** argv) {
  sigset_t none, old;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execv(path.c_str(), argv);
  // Saved before later calls can change errno.
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return base::Error(fmt::format("execv {}: {}", path, base::ErrnoText(err)));
}

}  // namespace restart
