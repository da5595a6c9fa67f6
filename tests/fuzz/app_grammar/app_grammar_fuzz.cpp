// Fuzz target: the grammars of an app record. The input is lines: the app name, the VIP text,
// then monitor texts, each of which is also tried as a NAT entry, an address and a CIDR text.
// Besides surviving any bytes, every accepted text must keep its round-trip properties.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "controller/app/app.h"

namespace {

std::vector<std::string> Lines(std::string_view in) {
  std::vector<std::string> out;
  for (;;) {
    auto pos = in.find('\n');
    out.emplace_back(in.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    in.remove_prefix(pos + 1);
  }
}

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckCidr(const std::string& text) {
  auto p = base::ParseCIDR(text);
  if (!p) return;
  // The normalised network prints a text that parses back to itself.
  auto again = base::ParseCIDR(p->String());
  Require(again.has_value() && again->String() == p->String());
  Require(p->Network().String() == p->String());
  int len = p->PrefixLen();
  Require(len >= 0 && len <= (p->Addr().Is4() ? 32 : 128));
  Require(p->Contains(p->Addr()));
}

void CheckIP(const std::string& text) {
  auto ip = base::ParseIP(text);
  if (!ip.IsSet()) return;
  Require(ip.Len() == 4 || ip.Len() == 16);
  auto again = base::ParseIP(ip.String());
  Require(again.IsSet() && again.Equal(ip));
}

void CheckNat(const std::string& text) {
  auto nat = controller::ParseNat(text);
  std::size_t colons = 0;
  for (char c : text) colons += c == ':';
  Require(nat.has_value() == (colons == 1 || colons == 2));
  if (!nat) return;
  // The parts rebuild the entry exactly: nothing is trimmed, nothing is lost.
  std::string rebuilt = nat->Protocol + ":" + nat->LPort;
  if (colons == 2) rebuilt += ":" + nat->DPort;
  Require(rebuilt == text);
  if (colons == 1) Require(nat->LPort == nat->DPort);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto lines = Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string name = lines[0];
  const std::string vip = lines.size() > 1 ? lines[1] : "";
  std::vector<std::string> texts(lines.begin() + std::min<std::size_t>(2, lines.size()),
                                 lines.end());
  CheckCidr(vip);
  CheckIP(vip);
  for (const auto& t : texts) {
    CheckNat(t);
    CheckCidr(t);
    CheckIP(t);
  }

  config::VipConfig vc;
  vc.BgpCommunities = texts;
  auto app = controller::NewApp(name, vip, vc, texts, texts, "http");
  if (!app) {
    const auto& m = app.error().message();
    Require(m == "Invalid app name" || m == "Invalid VIP specified, need ip/mask" ||
            m == "Invalid exec monitor, must specify command" ||
            m == "Invalid port monitor, must specify proto:port");
    Require(name.empty() == (m == "Invalid app name"));
    return 0;
  }
  const auto& a = **app;
  Require(!a.Name.empty() && a.Monitors.size() == texts.size());
  Require(a.Equal(a));
  auto canon = base::ParseCIDR(a.VipText());
  Require(canon.has_value() && canon->String() == a.VipText());
  (void)a.String();
  // The same app from the config source with the monitors reversed is still Equal.
  std::vector<std::string> reversed(texts.rbegin(), texts.rend());
  auto b = controller::NewApp(name, a.VipText(), {}, reversed, {}, "config");
  Require(b.has_value() && (*b)->Equal(a) && a.Equal(**b));
  (void)controller::CheckExecMonitorAllowed(a, false);
  return 0;
}
