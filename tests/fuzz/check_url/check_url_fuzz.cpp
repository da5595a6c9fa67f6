// Fuzz target: the URL grammar of check monitors and the DNS answer reader. The input is tried
// as an HTTP(S) and a DNS monitor text, and as a DNS message answering query 0x1234. An
// accepted check must print a URL that parses back to the same target.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controller/app/check_url.h"
#include "controller/probes/dns_message.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto h = controller::ParseHttpCheck(text)) {
    auto again = controller::ParseHttpCheck(h->Url());
    Require(again.has_value() && again->addr == h->addr && again->port == h->port &&
            again->target == h->target && again->tls == h->tls);
  }
  if (auto d = controller::ParseDnsCheck(text)) {
    auto again = controller::ParseDnsCheck(d->Url());
    Require(again.has_value() && again->name == d->name && again->port == d->port);
  }
  for (std::uint16_t type : {std::uint16_t(1), std::uint16_t(28), std::uint16_t(16)}) {
    auto a = controller::DecodeDnsAnswer({data, size}, 0x1234, type);
    if (a) Require(a->records >= int(a->addrs.size()));
  }
  return 0;
}
