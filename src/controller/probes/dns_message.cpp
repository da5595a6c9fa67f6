/*
 * Writes a DNS query with one question and reads the header, questions and answer records of a
 * reply. Decoding goes front to back with a single reader: a record's position is known only once
 * everything before it is consumed, so unwanted fields are read too. A read past the end becomes
 * an error, and what follows the answer records is left unread.
 */
#include "controller/probes/dns_message.h"

#include "base/bytes.h"

namespace controller {
namespace {

using base::ByteReader;
using base::ByteWriter;

constexpr std::uint16_t kClassIn = 1;

// Skips a name in place: labels up to the root or a compression pointer, which ends it.
base::Result<void> SkipName(ByteReader& r) {
  for (int labels = 0; labels < 128; ++labels) {
    auto len = r.u8();
    if (!len) return base::Fail("a name is cut short");
    if (*len == 0) return base::Ok();
    // Both top bits set mark a two-byte pointer, as in 0xC0 0x0C for offset 12. It is stepped over
    // and not followed, so pointers that form a loop do no harm.
    if ((*len & 0xC0) == 0xC0) {
      if (!r.u8()) return base::Fail("a name pointer is cut short");
      return base::Ok();
    }
    if ((*len & 0xC0) != 0) return base::Fail("a label of unknown kind");
    if (!r.bytes(*len)) return base::Fail("a label is cut short");
  }
  return base::Fail("a name of more than 128 labels");
}

}  // namespace

std::vector<std::uint8_t> EncodeDnsQuery(std::uint16_t id, const std::string& name,
                                         std::uint16_t type) {
  ByteWriter w;
  w.u16(id);
  w.u16(0x0100);  // a standard query, recursion desired
  w.u16(1);       // one question
  w.u16(0);
  w.u16(0);
  w.u16(0);
  std::size_t start = 0;
  // Writes each label behind its length: example.com becomes 7, "example", 3, "com", and the zero
  // after the loop ends the name.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    w.u8(std::uint8_t(label.size()));
    w.bytes({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  w.u8(0);
  w.u16(type);
  w.u16(kClassIn);
  return w.take();
}

base::Result<DnsAnswer> DecodeDnsAnswer(std::span<const std::uint8_t> msg, std::uint16_t id,
                                        std::uint16_t type) {
  ByteReader r(msg);
  auto gotId = r.u16();
  auto flags = r.u16();
  auto qd = r.u16();
  auto an = r.u16();
  if (!gotId || !flags || !qd || !an || !r.u16() || !r.u16())
    return base::Fail("a header of {} bytes", msg.size());
  if (*gotId != id) return base::Fail("the answer to another query");
  if ((*flags & 0x8000) == 0) return base::Fail("a query, not an answer");
  DnsAnswer out;
  // Flags of 0x8183 mark an answer with code 3, not truncated; 0x8380 is a truncated one with code
  // 0.
  out.rcode = *flags & 0x000F;
  out.truncated = (*flags & 0x0200) != 0;
  for (int i = 0; i < *qd; ++i) {
    if (auto s = SkipName(r); !s) return base::Fail(s.error());
    if (!r.u16() || !r.u16()) return base::Fail("a question is cut short");
  }
  for (int i = 0; i < *an; ++i) {
    if (auto s = SkipName(r); !s) return base::Fail(s.error());
    auto rtype = r.u16();
    auto rclass = r.u16();
    auto ttl = r.u32();
    auto len = r.u16();
    if (!rtype || !rclass || !ttl || !len) return base::Fail("an answer record is cut short");
    auto data = r.bytes(*len);
    if (!data) return base::Fail("an answer record's data is cut short");
    // Skipped only after its data is read, so the reader already stands at the next record.
    if (*rtype != type || *rclass != kClassIn) continue;
    ++out.records;
    // Type 1 is an IPv4 address and 28 an IPv6 one. A record of another length still counts in
    // records but adds no address.
    if ((type == 1 && data->size() == 4) || (type == 28 && data->size() == 16))
      out.addrs.push_back(base::IPAddr::FromBytes(*data));
  }
  return out;
}

}  // namespace controller
