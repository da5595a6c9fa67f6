/*
 * Gathers the process id and names that mark log lines and log files. Each name has a fallback, so
 * ReadIdentity has no error to report.
 */
#include "logging/identity.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace logging {

std::string ProgramName(std::string_view argv0) {
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  if (argv0.empty()) return ".";
  // The loop leaves one slash, so "///" arrives here as "/"; the cut below would make it empty.
  if (argv0 == "/") return "/";
  if (auto p = argv0.rfind('/'); p != std::string_view::npos) argv0 = argv0.substr(p + 1);
  return std::string(argv0);
}

std::string ShortHostName(std::string_view hostname) {
  if (auto p = hostname.find('.'); p != std::string_view::npos) hostname = hostname.substr(0, p);
  return std::string(hostname);
}

namespace {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld and stays zero, so a truncated name is still terminated.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknownhost";
  return ShortHostName(buf);
}

std::string UserName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit.
  std::vector<char> buf(size > 0 ? std::size_t(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user id without an entry returns 0 with found null, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || found->pw_name[0] == '\0') {
    return "unknownuser";
  }
  std::string name = found->pw_name;
  std::replace(name.begin(), name.end(), '\\', '_');
  return name;
}

}  // namespace

Identity ReadIdentity(std::string_view argv0) {
  return Identity{int(getpid()), ProgramName(argv0), HostName(), UserName()};
}

}  // namespace logging
