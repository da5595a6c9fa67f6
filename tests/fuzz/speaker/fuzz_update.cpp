// Fuzz target: an UPDATE body decoded under each negotiated context. Whatever decodes must
// re-encode, and the re-encoded message must decode to the same prefixes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "speaker/wire/message.h"
#include "speaker/wire/notification.h"
#include "speaker/wire/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace speaker::wire;
  std::span<const std::uint8_t> body(data, size);
  for (bool four : {true, false}) {
    for (bool internal : {false, true}) {
      Negotiated session{.internal = internal, .fourOctetAs = four};
      auto d = DecodeUpdate(body, session);
      if (!d) {
        (void)EncodeNotification(d.error().notification);
        continue;
      }
      // A reset is only ever the error side; every action has its problem.
      if (d->action == UpdateAction::SessionReset) std::abort();
      if (d->problems.empty() != (d->action == UpdateAction::None)) std::abort();
      if (size > 2000) continue;
      auto again = EncodeUpdate(d->update, session);
      auto d2 = DecodeUpdate(std::span(again).subspan(kHeaderLength), session);
      // Our own encoding of decoded prefixes must always decode.
      if (!d2) std::abort();
      if (d2->update.nlri != d->update.nlri || d2->update.withdrawn != d->update.withdrawn) {
        std::abort();
      }
      // Large communities come back as decoded (repeats were already dropped).
      if (d2->update.attrs.largeCommunities != d->update.attrs.largeCommunities) std::abort();
    }
  }
  return 0;
}
