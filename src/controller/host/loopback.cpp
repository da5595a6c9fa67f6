#include "controller/host/loopback.h"

#include <vector>

#include <fmt/format.h>

#include "controller/host/host_tool.h"

namespace controller {
namespace {

std::string PrefixArg(const base::IPPrefix& p) {
  return fmt::format("{}/{}", p.Addr().String(), p.PrefixLen());
}

}  // namespace

std::string loopbackLabel(const std::string& name) {
  std::string label = "lo:" + name;
  if (label.size() > 15) label.resize(15);  // bytes, so a multi-byte character may be cut
  return label;
}

base::Result<void> addLoopback(const std::string& name, const base::IPPrefix& addr) {
  // Clears an earlier binding of the prefix under whatever label it had.
  (void)deleteLoopback(addr);
  std::vector<std::string> args = {"address", "add",   PrefixArg(addr),    "dev",
                                   "lo",      "label", loopbackLabel(name)};
  auto r = RunTool("ip", args);
  if (!r)
    return base::Fail("Failed to Add loopback command: {}: {}", CommandText("ip", args), r.error());
  return base::Ok();
}

base::Result<void> deleteLoopback(const base::IPPrefix& addr) {
  std::vector<std::string> args = {"address", "delete", PrefixArg(addr), "dev", "lo"};
  auto r = RunTool("ip", args);
  if (!r)
    return base::Fail("Failed to delete loopback command: {}: {}", CommandText("ip", args),
                      r.error());
  return base::Ok();
}

}  // namespace controller
