// Fuzz target: the two texts a restart in place hands to the next process, which reads them as
// outside input (an environment variable and a memfd anyone who can exec the agent controls).
// Whatever the bytes, both readers return; a record they take writes back to a text that reads
// back to the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bfd/handover.h"
#include "restart/handover.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// The restart record (JSON): a decoded record encodes to a text that decodes to it again.
void RestartRecord(std::string_view text) {
  auto h = restart::Decode(text);
  if (!h) return;
  auto back = restart::Decode(restart::Encode(*h));
  Require(back && *back == *h);
}

// BFD's sessions: what the reader keeps formats to a text it keeps whole, and that text is a
// fixed point (the reader adds nothing the writer did not say).
void BfdSessions(std::string_view text) {
  auto parsed = bfd::ParseHandover(text);
  if (!parsed) return;
  const std::string once = bfd::FormatHandover(parsed->state);
  auto again = bfd::ParseHandover(once);
  Require(again && again->skipped.empty());
  Require(again->state.sessions.size() == parsed->state.sessions.size());
  Require(again->state.receivers == parsed->state.receivers);
  Require(bfd::FormatHandover(again->state) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RestartRecord(text);
  BfdSessions(text);
  return 0;
}
