#include "controller/host/host_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/subprocess.h"

namespace controller {

base::Result<std::string> RunTool(const std::string& tool, const std::vector<std::string>& args) {
  base::ProcessSpec req;
  req.program = tool;
  req.args = args;
  return base::RunCommand(req);
}

std::string CommandText(const std::string& tool, const std::vector<std::string>& args) {
  if (args.empty()) return tool;
  return fmt::format("{} {}", tool, fmt::join(args, " "));
}

}  // namespace controller
