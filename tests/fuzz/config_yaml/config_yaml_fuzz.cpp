// Fuzz target: the configuration decoder over any bytes. A decode must end in a record or an
// error with a message, the same way each time; every line is also tried as a duration text,
// whose parsed value must print a text that parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "config/config.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckDuration(std::string_view text) {
  auto d = base::ParseDuration(text);
  if (!d) {
    Require(!d.error().message().empty());
    return;
  }
  auto again = base::ParseDuration(base::FormatDuration(*d));
  Require(again.has_value() && *again == *d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto first = config::DecodeConfig(text);
  auto second = config::DecodeConfig(text);
  Require(first.has_value() == second.has_value());
  if (!first) {
    Require(!first.error().message().empty() && first.error() == second.error());
  } else {
    Require(first->Apps.size() == second->Apps.size());
    Require(first->Bgp.LocalAS == second->Bgp.LocalAS);
    Require(first->Agent.MonitorInterval == second->Agent.MonitorInterval);
  }
  std::string_view rest(text);
  for (int lines = 0; lines < 64 && !rest.empty(); ++lines) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (line.size() <= 64) CheckDuration(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
