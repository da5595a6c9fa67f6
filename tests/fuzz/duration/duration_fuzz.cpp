// Fuzz target: the duration grammar of the configuration file. Every line is parsed; a parsed
// value must print a text that parses back to the same value, and a refusal carries a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    auto d = base::ParseDuration(line);
    if (!d) {
      Require(!d.error().message().empty());
    } else {
      auto text = base::FormatDuration(*d);
      auto again = base::ParseDuration(text);
      Require(again.has_value() && *again == *d);
      Require(base::FormatDuration(*again) == text);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
