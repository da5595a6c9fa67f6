#include "controller/host/host_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/duration.h"
#include "base/subprocess.h"
#include "logging/logging.h"

namespace controller {

base::Result<std::string> RunTool(const std::string& tool, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit, bool output) {
  base::ProcessSpec req;
  req.program = tool;
  req.args = args;
  req.captureStdout = output;
  req.timeout = limit;
  // A tool that starts something in the background (a wrapper script) leaves nothing behind.
  req.contain = true;
  auto r = base::StartAndWait(req);
  if (!r) return base::Fail(r.error());
  if (r->timedOut) {
    auto text = fmt::format("killed after the time limit of {}", base::FormatDuration(limit));
    LOG_ERROR("Host command {}: {}", CommandText(tool, args), text);
    return base::Fail("{}", text);
  }
  if (!r->Success()) return base::Fail("{}", r->ErrorText());
  return std::move(r->stdoutText);
}

std::string CommandText(const std::string& tool, const std::vector<std::string>& args) {
  if (args.empty()) return tool;
  // Joined without quoting, so a word with a space in it looks like two.
  return fmt::format("{} {}", tool, fmt::join(args, " "));
}

}  // namespace controller
