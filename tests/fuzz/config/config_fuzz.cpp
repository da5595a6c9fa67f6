// Feeds any bytes to the configuration decoder: it must return a record or an error, never
// crash or hang, whatever the anchors, aliases and merge keys do.
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = config::DecodeConfig(text);
  if (r) {
    // Touch what was decoded.
    volatile std::size_t n = r->Apps.size() + r->Bgp.Communities.size();
    (void)n;
  }
  return 0;
}
