// Fuzz target: the common header, then the decoder its type selects for the body
// (KEEPALIVE, NOTIFICATION, ROUTE-REFRESH, and OPEN/UPDATE as a peer would send them).
#include <cstddef>
#include <cstdint>
#include <span>

#include "speaker/wire/message.h"
#include "speaker/wire/notification.h"
#include "speaker/wire/open.h"
#include "speaker/wire/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace speaker::wire;
  std::span<const std::uint8_t> in(data, size);
  if (in.size() < kHeaderLength) return 0;
  auto h = DecodeHeader(in.first(kHeaderLength));
  if (!h) {
    (void)EncodeNotification(h.error().notification);
    return 0;
  }
  auto body =
      in.subspan(kHeaderLength, std::min<std::size_t>(h->length, in.size()) - kHeaderLength);
  switch (h->type) {
    case MessageType::Notification:
      (void)DecodeNotification(body);
      break;
    case MessageType::RouteRefresh:
      (void)DecodeRouteRefresh(body);
      break;
    case MessageType::Open:
      (void)DecodeOpen(body);
      break;
    case MessageType::Update:
      (void)DecodeUpdate(body, {});
      break;
    default:
      break;
  }
  return 0;
}
