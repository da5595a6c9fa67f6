// Fuzz target: a received BFD datagram. A packet the decoder accepts must encode back to one
// that decodes to the same value, and must drive a session without breaking its invariants.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bfd/packet.h"
#include "bfd/session.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = bfd::Decode(std::span(data, size));
  if (!p) {
    Require(!bfd::PacketErrorText(p.error()).empty());
    return 0;
  }
  auto bytes = bfd::Encode(*p);
  auto again = bfd::Decode(bytes);
  Require(again.has_value() && *again == *p);

  using namespace std::chrono_literals;
  bfd::TimePoint t{};
  bfd::Session s(
      {7, 300ms, 300ms, 3}, [](std::uint32_t n) { return n / 2; }, t);
  (void)s.Expire(t);
  for (int i = 0; i < 3; ++i) {
    t += 10ms;
    auto step = s.Receive(*p, t);
    if (p->poll) Require(!step.send.empty() && step.send.back().final && !step.send.back().poll);
    for (const auto& out : step.send) Require(bfd::Decode(bfd::Encode(out)).has_value());
    Require(s.NextDeadline() > t || s.NextDeadline() == t);
    step = s.Expire(s.NextDeadline() == bfd::TimePoint::max() ? t : s.NextDeadline());
    for (const auto& out : step.send) Require(bfd::Decode(bfd::Encode(out)).has_value());
  }
  return 0;
}
