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
#include "controller/app/vip_policy.h"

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

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void CheckPort(const std::string& text) {
  if (!controller::IsDecimalPort(text)) return;
  Require(text.size() <= 5 && text[0] != '0');
  long v = std::strtol(text.c_str(), nullptr, 10);
  Require(v >= 1 && v <= 65535 && std::to_string(v) == text);
}

// A VIP the rules let through is never length 0, never a special range, never holds the peer,
// the host's eth0 address or a next hop, never overlaps eth0's network.
void CheckVipRules(const std::string& text) {
  auto p = base::ParseCIDR(text);
  if (!p) return;
  const std::vector<base::IPAddr> peers = {base::ParseIP("192.0.2.1"),
                                           base::ParseIP("2001:db8::1")};
  controller::HostNetworks host;
  host.addresses = {{"eth0", base::ParseIP("192.0.2.10"), *base::ParseCIDR("192.0.2.0/24")}};
  host.hops = {{*base::ParseCIDR("198.51.100.0/24"), base::ParseIP("100.64.0.1")}};
  for (bool allowShort : {false, true}) {
    controller::VipRules rules;
    rules.allowShort = allowShort;
    auto r = controller::CheckVip(*p, rules, peers, host);
    if (!r) {
      Require(StartsWith(r.error().message(), "VIP "));
      continue;
    }
    Require(p->PrefixLen() > 0 && !p->Contains(peers[0]) && !p->Contains(peers[1]));
    Require(!p->Contains(base::ParseIP("192.0.2.10")) && !p->Contains(base::ParseIP("127.0.0.1")));
    Require(!controller::Overlaps(*p, host.addresses[0].network));
    Require(!p->Contains(host.hops[0].hop));
    Require(!controller::Overlaps(*p, *base::ParseCIDR("224.0.0.0/4")));
    Require(!controller::Overlaps(*p, *base::ParseCIDR("fe80::/10")));
  }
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
  CheckVipRules(vip);
  for (const auto& t : texts) {
    CheckNat(t);
    CheckCidr(t);
    CheckIP(t);
    CheckPort(t);
  }

  config::VipConfig vc;
  vc.BgpCommunities = texts;
  auto app = controller::NewApp(name, vip, vc, texts, texts, "http");
  if (!app) {
    const auto& m = app.error().message();
    Require(m == "Invalid app name" || StartsWith(m, "Invalid app name: ") ||
            StartsWith(m, "Invalid app name \"") || m == "Invalid VIP specified, need ip/mask" ||
            m == "Invalid exec monitor, must specify command" ||
            m == "Invalid port monitor, must specify proto:port" ||
            StartsWith(m, "Invalid port monitor \"") || StartsWith(m, "Invalid NAT entry \"") ||
            StartsWith(m, "Too many monitors: ") || StartsWith(m, "Too many NAT entries: "));
    Require(name.empty() == (m == "Invalid app name"));
    return 0;
  }
  const auto& a = **app;
  Require(!a.Name.empty() && a.Monitors.size() == texts.size());
  Require(a.Name.size() <= controller::kMaxAppNameBytes && a.Name.front() != ' ' &&
          a.Name.back() != ' ');
  for (unsigned char c : a.Name) Require(c >= 0x20 && c != 0x7f);
  for (const auto& n : a.NatEntries)
    Require(controller::IsDecimalPort(n.LPort) && controller::IsDecimalPort(n.DPort));
  Require(a.Equal(a));
  auto canon = base::ParseCIDR(a.VipText());
  Require(canon.has_value() && canon->String() == a.VipText());
  (void)a.String();
  // The same app from the config source with the monitors reversed is still Equal; without
  // its NAT entries and communities it is not, when it had any.
  std::vector<std::string> reversed(texts.rbegin(), texts.rend());
  auto b = controller::NewApp(name, a.VipText(), vc, reversed, texts, "config");
  Require(b.has_value() && (*b)->Equal(a) && a.Equal(**b));
  auto bare = controller::NewApp(name, a.VipText(), {}, reversed, {}, "config");
  Require(bare.has_value());
  Require((*bare)->Equal(a) == (a.NatEntries.empty() && a.Vip->Communities.empty()));
  (void)controller::CheckExecMonitorAllowed(a, false);
  return 0;
}
