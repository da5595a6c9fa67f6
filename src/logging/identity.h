#pragma once
// Who is logging: fixed once when the process starts, used in line headers and file names.
#include <string>
#include <string_view>

namespace logging {

struct Identity {
  int pid = 0;
  std::string program;  // last path component of argv[0]
  std::string host;     // host name up to its first dot, or "unknownhost"
  std::string user;     // login name with '\' replaced by '_', or "unknownuser"
};

Identity ReadIdentity(std::string_view argv0);

// The program name from the name the process was started with: its last path component,
// trailing slashes ignored; "." for an empty name.
std::string ProgramName(std::string_view argv0);
// The host name up to its first dot.
std::string ShortHostName(std::string_view hostname);

}  // namespace logging
