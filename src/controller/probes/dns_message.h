#pragma once
// The DNS messages a DNS check sends and reads (RFC 1035 section 4): one question out, the
// header and answer records back, every byte read through a bounds-checked reader.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace controller {

// A recursion-desired query for `name` (without trailing dot) of `type`, class IN.
std::vector<std::uint8_t> EncodeDnsQuery(std::uint16_t id, const std::string& name,
                                         std::uint16_t type);

struct DnsAnswer {
  int rcode = 0;
  bool truncated = false;
  int records = 0;                  // answer records of the asked type
  std::vector<base::IPAddr> addrs;  // their addresses, for A and AAAA
};

// Reads the reply to the query `id`; fails on a message that is not that reply.
base::Result<DnsAnswer> DecodeDnsAnswer(std::span<const std::uint8_t> msg, std::uint16_t id,
                                        std::uint16_t type);

}  // namespace controller
