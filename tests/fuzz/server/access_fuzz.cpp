// Fuzz target for the access checks of the control API: any bytes as an Authorization or a
// Host value must be read without a crash; a credential lies inside its header and the token
// is only ever matched by itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/access.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the header value, the rest the listen address.
  std::string_view header = in.substr(0, in.find('\n'));
  std::string_view listen = header.size() < in.size() ? in.substr(header.size() + 1) : "";

  if (auto c = server::BearerCredential(header)) {
    Check(!c->empty() && c->data() >= header.data() &&
          c->data() + c->size() <= header.data() + header.size());
    Check(server::ConstantTimeEquals(*c, *c));
  }
  (void)server::HostAllowed(header, listen);

  server::AccessPolicy policy{std::string("fuzz-token"), true, std::string(listen)};
  server::RequestFacts facts{{header}, header, false, std::nullopt};
  for (auto access : {server::Access::Read, server::Access::Change}) {
    auto r = server::CheckAccess(policy, access, facts);
    // Let through only with exactly the token.
    if (!r) Check(server::BearerCredential(header) == std::string_view("fuzz-token"));
    if (r) Check(r->status == 401 || r->status == 403);
  }
  return 0;
}
