// Capabilities from the peer's OPEN and texts of the record, as arbitrary bytes, through the
// peer information document. Input: first byte = text length n, then n bytes of text (the
// neighbour address slot), then capabilities as code(1) length(1) value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "controller/bgp/peer_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  speaker::PeerRecord rec;
  std::size_t pos = 0;
  if (size > 0) {
    std::size_t n = data[0];
    pos = 1;
    if (n > size - pos) n = size - pos;
    rec.neighborAddress.assign(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
  }
  std::vector<speaker::Capability> caps;
  while (size - pos >= 2) {
    std::uint8_t code = data[pos];
    std::size_t len = data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    caps.push_back({code, std::vector<std::uint8_t>(data + pos, data + pos + len)});
    pos += len;
  }
  rec.remoteCap = caps;
  rec.sessionState = speaker::SessionState::Established;
  std::string doc = controller::PeerDocument(rec);
  // Texts are escaped: no raw markup or control characters may reach the document.
  for (char c : doc) {
    if (c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  if (doc.empty() || doc.front() != '{' || doc.back() != '}') std::abort();
  return 0;
}
