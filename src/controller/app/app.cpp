/*
 * Turns the texts that describe an app into a shared record that is read-only once returned, and
 * answers questions about it. Both NewApp overloads run BuildApp, which checks name, VIP and
 * limits before it parses communities, policy, monitors and NAT entries; the first failure ends
 * the build and drops the record. WithDegradedMonitors is a later step that works on a copy.
 * NewApp does not apply the two Check...Allowed rules: they are separate calls, and they see
 * degraded monitors only if these were added before. Records without attributes of their own share
 * the two static empty objects.
 */
#include "controller/app/app.h"

#include <netdb.h>

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/community.h"
#include "base/quote.h"
#include "base/split.h"
#include "logging/logging.h"

namespace controller {
namespace {

// Splits at every ':' the way the text grammars do: "a::b" has three parts, "" has one.
std::vector<std::string_view> SplitColons(std::string_view s) {
  return base::SplitAll(s, ':');
}

// A service name the host's service database knows, for the protocol when it is one.
bool KnownService(const std::string& name, const std::string& protocol) {
  if (name.empty()) return false;
  // A null protocol matches a service under any protocol, so a protocol other than tcp or udp does
  // not by itself make the name unknown.
  const char* proto = protocol == "tcp" || protocol == "udp" ? protocol.c_str() : nullptr;
  servent entry{};
  servent* found = nullptr;
  // Holds the strings that `entry` points to. An entry too large for it makes the call return an
  // error, which counts as an unknown service.
  std::array<char, 4096> buf{};
  // The call can return 0 without a match, so the result pointer has to be tested as well.
  return ::getservbyname_r(name.c_str(), proto, &entry, buf.data(), buf.size(), &found) == 0 &&
         found != nullptr;
}

// Length of the UTF-8 sequence at `s` (0 when it is not one), and its code point.
std::size_t Utf8Sequence(std::string_view s, char32_t& cp) {
  // `s` must not be empty; CheckAppName calls this only while bytes remain. The high bits of the
  // first byte give the length, and a stray continuation byte (0x80-0xbf) falls through to 0.
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80             ? 1
                  : (b & 0xe0) == 0xc0 ? 2
                  : (b & 0xf0) == 0xe0 ? 3
                  : (b & 0xf8) == 0xf0 ? 4
                                       : 0;
  if (n == 0 || s.size() < n) return 0;
  // Keeps the payload bits of the first byte; each continuation byte then adds six. For 0xc3 0xa9
  // that is 0x03, then (0x03 << 6) | 0x29 = 0xe9.
  cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // Overlong forms, surrogates and values beyond Unicode are not text.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by the sequence length: 0xc0 0xaf decodes to 0x2f, below the 0x80 that two
  // bytes must reach, and is refused.
  if (cp < kMin[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
  return n;
}

// A name reaches logs, labels and JSON: printable text only, at most 64 bytes, no space at
// either end.
base::Result<void> CheckAppName(std::string_view name) {
  // The limit counts bytes, not characters: 21 three-byte characters fit, 22 do not. Being first,
  // it also bounds the scan and the name quoted in the later errors.
  if (name.size() > kMaxAppNameBytes)
    return base::Fail("Invalid app name: {} bytes, at most {} allowed", name.size(),
                      kMaxAppNameBytes);
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    std::size_t n = Utf8Sequence(name.substr(i), cp);
    if (n == 0) return base::Fail("Invalid app name {}: not UTF-8 text", base::GoQuote(name));
    // Tested on the decoded code point, because bytes 0x80-0x9f also occur inside valid
    // characters: 0xc3 0x80 is U+00C0 and passes.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))
      return base::Fail("Invalid app name {}: control characters are not allowed",
                        base::GoQuote(name));
    i += n;
  }
  // front() and back() need a non-empty name; BuildApp refuses the empty one before it calls this.
  if (name.front() == ' ' || name.back() == ' ')
    return base::Fail("Invalid app name {}: spaces at either end are not allowed",
                      base::GoQuote(name));
  return base::Ok();
}

// Service names are not accepted here, unlike in a port monitor. An entry with a single port holds
// it in both fields, so both tests then read the same text.
base::Result<void> CheckNatPorts(const std::string& text, const NatEntry& nat) {
  if (IsDecimalPort(nat.LPort) && IsDecimalPort(nat.DPort)) return base::Ok();
  return base::Fail("Invalid NAT entry {}: ports must be 1-65535 in decimal", base::GoQuote(text));
}

// Sets exactly one of Http and Dns, in step with Type; CheckMonitorTargetsAllowed relies on that
// to find the target. The text is kept unchanged because Equal and String work from it.
base::Result<Monitor> ParseUrlMonitor(std::string_view text) {
  Monitor m;
  m.Url = std::string(text);
  if (text.starts_with("dns://")) {
    auto c = ParseDnsCheck(text);
    if (!c) return base::Fail(c.error());
    m.Type = Monitor_DNS;
    m.Dns = std::make_shared<const DnsCheck>(std::move(*c));
    return m;
  }
  auto c = ParseHttpCheck(text);
  if (!c) return base::Fail(c.error());
  m.Type = Monitor_HTTP;
  m.Http = std::make_shared<const HttpCheck>(std::move(*c));
  return m;
}

base::Result<Monitor> ParseMonitor(std::string_view text) {
  if (IsCheckUrl(text)) return ParseUrlMonitor(text);
  auto parts = SplitColons(text);
  Monitor m;
  const auto& kinds = MonitorMap();
  // parts[0] exists even for an empty text, which splits into one empty part and ends as an
  // unknown kind.
  auto it = kinds.find(parts[0]);
  m.Type = it == kinds.end() ? Monitor_UNKNOWN : it->second;
  switch (m.Type) {
    case Monitor_EXEC:
      // The command is one part, so it cannot contain a colon: "exec:curl localhost:80" has three
      // parts and is refused.
      if (parts.size() != 2) return base::Fail("Invalid exec monitor, must specify command");
      m.Cmd = std::string(parts[1]);
      break;
    case Monitor_PORT:
      if (parts.size() != 3) return base::Fail("Invalid port monitor, must specify proto:port");
      m.Protocol = std::string(parts[1]);
      m.Port = std::string(parts[2]);
      // A port that cannot be bound makes the probe pass, so a typo would announce a VIP that
      // nothing serves.
      if (!IsDecimalPort(m.Port) && !KnownService(m.Port, m.Protocol))
        return base::Fail(
            "Invalid port monitor {}: the port must be 1-65535 in decimal or a service name the "
            "host knows",
            base::GoQuote(text));
      break;
    case Monitor_CONSUL:
      // Only the kind word counts here; whatever follows it is neither checked nor stored.
      VLOG(2, "Will use consul healthcheck monitor");
      break;
    default:
      // Kept: a monitor of unknown kind fails every check, so the app is never announced.
      VLOG(2, "Invalid monitor specified");
      break;
  }
  return m;
}

}  // namespace

const std::map<std::string, MonitorType, std::less<>>& MonitorMap() {
  // The URL kinds are absent because ParseMonitor recognises them before this lookup. The
  // transparent comparator lets it search with a string_view without building a string.
  static const std::map<std::string, MonitorType, std::less<>> kMap = {
      {"port", Monitor_PORT}, {"exec", Monitor_EXEC}, {"consul", Monitor_CONSUL}};
  return kMap;
}

namespace {
constexpr std::pair<MonitorType, std::string_view> kKindNames[] = {
    {Monitor_PORT, "port"}, {Monitor_EXEC, "exec"}, {Monitor_CONSUL, "consul"},
    {Monitor_HTTP, "http"}, {Monitor_DNS, "dns"},   {Monitor_UNKNOWN, "unknown"}};
}  // namespace

std::string_view KindName(MonitorType t) {
  for (const auto& [kind, name] : kKindNames)
    if (kind == t) return name;
  return "unknown";
}

// Returns the view from the table, not the argument, so the result stays valid after the caller's
// text is gone.
std::string_view KindName(std::string_view kind) {
  for (const auto& [_, name] : kKindNames)
    if (name == kind) return name;
  return "unknown";
}

std::string String(MonitorType t) {
  return std::string(KindName(t));
}

// Http and Dns are left out: they derive from Url, and comparing the pointers would make two
// separate parses of the same text differ.
bool Monitor::Equal(const Monitor& o) const {
  return Type == o.Type && Port == o.Port && Protocol == o.Protocol && Cmd == o.Cmd && Url == o.Url;
}

// Written back in the monitor grammar; only the logs read it.
std::string Monitor::String() const {
  switch (Type) {
    case Monitor_PORT:
      return fmt::format("port:{}:{}", Protocol, Port);
    case Monitor_EXEC:
      return fmt::format("exec:{}", Cmd);
    case Monitor_HTTP:
    case Monitor_DNS:
      return Url;
    default:
      // Consul and unknown monitors print as their kind word alone. The qualification is needed
      // because the member String hides the free function.
      return controller::String(Type);
  }
}

// Compares by value, so monitors parsed separately still match; null entries are skipped.
bool Monitors::Contains(const Monitor& m) const {
  for (const auto& p : *this)
    if (p && p->Equal(m)) return true;
  return false;
}

// The default initialiser of VipRoute::Policy calls this, which is why App::Equal can dereference
// the policy without a null test.
const std::shared_ptr<const RoutePolicy>& EmptyRoutePolicy() {
  static const auto kEmpty = std::make_shared<const RoutePolicy>();
  return kEmpty;
}

const std::shared_ptr<const config::VipConfig>& EmptyVipConfig() {
  static const auto kEmpty = std::make_shared<const config::VipConfig>();
  return kEmpty;
}

bool App::Equal(const App& other) const {
  // Equal sizes plus containment make the result depend on direction when there are duplicates: an
  // app with {a, b} equals another with {a, a}, but not the other way round. Order does not matter
  // here, and a null entry in `other` makes the apps unequal.
  for (auto [mine, theirs] : {std::pair{&Monitors, &other.Monitors},
                              std::pair{&DegradedMonitors, &other.DegradedMonitors}}) {
    if (mine->size() != theirs->size()) return false;
    for (const auto& m : *theirs)
      if (!m || !mine->Contains(*m)) return false;
  }
  // Both apps must have a Vip, since it is dereferenced here. The policies are compared by
  // content, so a separately built equal policy matches. Rise, Fall, DrainFile and OnChange take
  // no part.
  return Name == other.Name && VipText() == other.VipText() && NatEntries == other.NatEntries &&
         Vip->Communities == other.Vip->Communities &&
         Vip->LargeCommunities == other.Vip->LargeCommunities && *Vip->Policy == *other.Vip->Policy;
}

std::string App::String() const {
  // The namespace is spelled out because inside App the name Monitors means the member.
  auto texts = [](const controller::Monitors& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& m : list) out.push_back(m ? m->String() : "<nil>");
    return out;
  };
  std::string large;
  if (!VipConfig->LargeCommunities.empty())
    large = fmt::format(" large:[{}]", fmt::join(VipConfig->LargeCommunities, " "));
  std::string degraded;
  if (!DegradedMonitors.empty())
    degraded = fmt::format(", DegradedMonitors: [{}]", fmt::join(texts(DegradedMonitors), " "));
  // Doubled braces print as single ones, and the optional pieces bring their own separators, so an
  // app without them leaves no gap: {[65000:1]} against {[65000:1] large:[65000:1:2]}.
  return fmt::format(
      "Name: {}, Vip: {}, VipConf: {{[{}]{}}}, Monitors: [{}]{}, Nats: [{}], Source: {}", Name,
      VipText(), fmt::join(VipConfig->BgpCommunities, " "), large, fmt::join(texts(Monitors), " "),
      degraded, fmt::join(Nats, " "), Source);
}

// The key is the exact text, so two spellings of one check get two records. Failures are not
// remembered and are parsed again. The map has no lock, so threads sharing a table must serialise
// their calls. The table keeps its monitors alive as long as it exists.
base::Result<MonitorPtr> MonitorTable::Parse(const std::string& text) {
  if (auto it = known_.find(text); it != known_.end()) return it->second;
  auto m = ParseMonitor(text);
  if (!m) return base::Fail(m.error());
  MonitorPtr shared = std::make_shared<const Monitor>(std::move(*m));
  known_.emplace(text, shared);
  return shared;
}

namespace {

// One monitor's record: from the table when there is one, else parsed for this app alone.
base::Result<MonitorPtr> MonitorOf(const std::string& text, MonitorTable* table) {
  if (table) return table->Parse(text);
  auto m = ParseMonitor(text);
  if (!m) return base::Fail(m.error());
  return std::make_shared<const Monitor>(std::move(*m));
}

base::Result<AppPtr> BuildApp(const std::string& appName, const std::string& vip,
                              const config::VipConfig& vipConfig,
                              const std::vector<std::string>& monitors,
                              const std::vector<std::string>& nats, const std::string& source,
                              MonitorTable* table) {
  if (appName.empty()) return base::Fail("Invalid app name");
  if (auto ok = CheckAppName(appName); !ok) return base::Fail(ok.error());
  auto net = base::ParseCIDR(vip);
  if (!net) return base::Fail("Invalid VIP specified, need ip/mask");
  if (monitors.size() > kMaxMonitorsPerApp)
    return base::Fail("Too many monitors: {}, at most {} per app", monitors.size(),
                      kMaxMonitorsPerApp);
  if (nats.size() > kMaxNatEntriesPerApp)
    return base::Fail("Too many NAT entries: {}, at most {} per app", nats.size(),
                      kMaxNatEntriesPerApp);

  // Filled through a non-const pointer and handed out as AppPtr at the end, so no caller sees it
  // half built.
  auto app = std::make_shared<App>();
  app->Name = appName;
  auto route = std::make_shared<VipRoute>();
  route->Net = *net;
  // The order given is kept, and it matters: App::Equal compares the community lists element by
  // element.
  for (const auto& c : vipConfig.BgpCommunities)
    route->Communities.push_back(base::convertCommunity(c));
  auto large = base::ParseLargeCommunities(vipConfig.LargeCommunities);
  if (!large) return base::Fail(large.error());
  route->LargeCommunities = std::move(*large);
  auto policy = BuildRoutePolicy(vipConfig.Route);
  if (!policy) return base::Fail(policy.error());
  // An empty policy is dropped, leaving the shared one from the default initialiser in place.
  if (!policy->Empty()) route->Policy = std::make_shared<const RoutePolicy>(std::move(*policy));
  app->Vip = std::move(route);
  // Compared by value, so a config that is merely equal to the empty one also ends up on the
  // shared object.
  if (!(vipConfig == *EmptyVipConfig()))
    app->VipConfig = std::make_shared<const config::VipConfig>(vipConfig);
  app->Nats = nats;
  app->Source = source;
  app->Monitors.reserve(monitors.size());
  for (const auto& text : monitors) {
    auto m = MonitorOf(text, table);
    if (!m) return base::Fail(m.error());
    // Moves only this function's reference; a table keeps its own.
    app->Monitors.push_back(std::move(*m));
  }
  // An entry the rule commands could not install is refused here, not retried by them.
  for (const auto& text : nats) {
    auto nat = ParseNat(text);
    if (!nat)
      return base::Fail("Invalid NAT entry {}: must be protocol:port or protocol:port:port",
                        base::GoQuote(text));
    if (nat->Protocol != "tcp" && nat->Protocol != "udp")
      return base::Fail("Invalid NAT entry {}: the protocol must be tcp or udp",
                        base::GoQuote(text));
    if (auto ok = CheckNatPorts(text, *nat); !ok) return base::Fail(ok.error());
    // Any bad entry has returned by now, so a finished app has one NatEntries element for each
    // text in Nats, in the same order.
    app->NatEntries.push_back(std::move(*nat));
  }
  return AppPtr(std::move(app));
}

}  // namespace

base::Result<AppPtr> NewApp(const std::string& appName, const std::string& vip,
                            const config::VipConfig& vipConfig,
                            const std::vector<std::string>& monitors,
                            const std::vector<std::string>& nats, const std::string& source) {
  return BuildApp(appName, vip, vipConfig, monitors, nats, source, nullptr);
}

base::Result<AppPtr> NewApp(const std::string& appName, const std::string& vip,
                            const config::VipConfig& vipConfig,
                            const std::vector<std::string>& monitors,
                            const std::vector<std::string>& nats, const std::string& source,
                            MonitorTable& table) {
  return BuildApp(appName, vip, vipConfig, monitors, nats, source, &table);
}

base::Result<AppPtr> WithDegradedMonitors(const AppPtr& app,
                                          const std::vector<std::string>& texts) {
  // Returns the same pointer, so an empty list leaves degraded monitors the app already has in
  // place.
  if (texts.empty()) return app;
  if (texts.size() > kMaxMonitorsPerApp)
    return base::Fail("Too many degraded monitors: {}, at most {} per app", texts.size(),
                      kMaxMonitorsPerApp);
  // The app is const and may have other holders, so the change goes to a copy. The copy is
  // shallow: route, config and monitors stay shared. The list is then replaced, not extended.
  auto out = std::make_shared<App>(*app);
  out->DegradedMonitors.clear();
  for (const auto& text : texts) {
    auto m = ParseMonitor(text);
    if (!m) return base::Fail("degraded monitor: {}", m.error());
    out->DegradedMonitors.push_back(std::make_shared<const Monitor>(std::move(*m)));
  }
  return AppPtr(std::move(out));
}

// The pointers are borrowed, so the app must outlive the result. Nulls are left out, which lets
// the callers dereference without a test.
std::vector<const Monitor*> AllMonitors(const App& app) {
  std::vector<const Monitor*> out;
  out.reserve(app.Monitors.size() + app.DegradedMonitors.size());
  for (const auto* list : {&app.Monitors, &app.DegradedMonitors})
    for (const auto& m : *list)
      if (m) out.push_back(m.get());
  return out;
}

std::optional<NatEntry> ParseNat(std::string_view entry) {
  auto parts = SplitColons(entry);
  // A single port serves as both: "tcp:80" gives LPort 80 and DPort 80, while "tcp:80:8080" gives
  // 80 and 8080.
  if (parts.size() == 2)
    return NatEntry{std::string(parts[0]), std::string(parts[1]), std::string(parts[1])};
  if (parts.size() == 3)
    return NatEntry{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
  return std::nullopt;
}

bool IsDecimalPort(std::string_view text) {
  // Refusing a leading 0 also refuses port 0. Five digits at most keep the value to 99999, so the
  // sum below cannot overflow, and "65536" is left for the final comparison.
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value <= 65535;
}

base::Result<void> CheckExecMonitorAllowed(const App& app, bool enableRemoteExecMonitors) {
  // The source must be exactly "config". For other sources a single exec monitor, degraded ones
  // included, refuses the whole app.
  if (app.Source == "config" || enableRemoteExecMonitors) return base::Ok();
  for (const Monitor* m : AllMonitors(app))
    if (m->Type == Monitor_EXEC)
      return base::Fail(
          "exec monitors are refused for apps from source {}; set "
          "agent.enable_remote_exec_monitors to true to allow them",
          app.Source);
  return base::Ok();
}

base::Result<void> CheckMonitorTargetsAllowed(
    const App& app, bool allowRemoteTargets,
    const std::function<bool(const base::IPAddr&)>& isLocal) {
  if (allowRemoteTargets) return base::Ok();
  for (const Monitor* m : AllMonitors(app)) {
    // Only URL monitors carry a parsed address; the other kinds pass this check untested.
    if (!m->Http && !m->Dns) continue;
    const base::IPAddr& target = m->Http ? m->Http->addr : m->Dns->addr;
    const bool loopback =
        target.Is4() ? target.To4()->at(0) == 127 : target == base::ParseIP("::1");
    if (loopback || app.Vip->Net.Contains(target) || (isLocal && isLocal(target))) continue;
    return base::Fail(
        "monitor {} checks {}, which is not an address of this host; set "
        "agent.allow_remote_check_targets to true to allow it",
        m->Url, target.String());
  }
  return base::Ok();
}

}  // namespace controller
