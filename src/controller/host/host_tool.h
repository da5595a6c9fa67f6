#pragma once
// Runs one of the host's network tools (ip, iptables) with argv words of its own.
#include <string>
#include <vector>

#include "base/error.h"

namespace controller {

// Every outside text (app name, protocol, ports) reaches the tool as an argument word of its
// own, never through a shell, so it cannot change what the command does.
base::Result<std::string> RunTool(const std::string& tool, const std::vector<std::string>& args);

// The command as a person would type it, for error messages.
std::string CommandText(const std::string& tool, const std::vector<std::string>& args);

}  // namespace controller
