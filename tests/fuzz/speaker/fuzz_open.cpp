// Fuzz target: an OPEN body through decoding, validation and capability interpretation;
// a decoded OPEN must encode again without trouble.
#include <cstddef>
#include <cstdint>
#include <span>

#include "speaker/wire/notification.h"
#include "speaker/wire/open.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace speaker::wire;
  auto open = DecodeOpen(std::span<const std::uint8_t>(data, size));
  if (!open) {
    (void)EncodeNotification(open.error().notification);
    return 0;
  }
  for (bool internal : {false, true}) {
    auto v = ValidateOpen(*open, {65001, 0xc0000201, internal});
    if (!v) (void)EncodeNotification(v.error().notification);
  }
  if (open->capabilities.size() < 64) (void)EncodeOpen(*open);
  return 0;
}
