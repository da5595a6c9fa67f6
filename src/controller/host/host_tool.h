#pragma once
// Runs one of the host's network tools (ip, iptables, ip6tables) with argv words of its own.
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace controller {

// A tool that hangs would hold every check (they run under one lock), every registration and
// the shutdown; beyond this it is killed.
inline constexpr std::chrono::milliseconds kHostCommandLimit = std::chrono::seconds(10);

// Every outside text (app name, protocol, ports) reaches the tool as an argument word of its
// own, never through a shell, so it cannot change what the command does. The tool runs in a
// session of its own; when it ends, every process it left behind is killed and reaped (the
// agent is a child subreaper). A run beyond `limit` is killed with its process group, logged
// at ERROR, and fails with "killed after the time limit of ...".
// The tool's standard output is returned when `output` is set (else it is discarded).
base::Result<std::string> RunTool(const std::string& tool, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit = kHostCommandLimit,
                                  bool output = false);

// The command as a person would type it, for error messages.
std::string CommandText(const std::string& tool, const std::vector<std::string>& args);

}  // namespace controller
