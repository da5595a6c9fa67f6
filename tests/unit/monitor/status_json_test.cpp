// /status's text against the JSON tree it was first written through: over randomised records
// (invalid UTF-8, control characters, odd durations, several monitors and kinds) the direct
// writer gives the same bytes as nlohmann's dump of the same object.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "controller/monitor/status_json.h"

namespace controller {
namespace {

using json = nlohmann::ordered_json;

// The cast to milliseconds makes %S print three decimals: 1500 ms after the epoch gives
// "1970-01-01T00:00:01.500Z". Finer digits are cut off.
std::string TimeText(WallClock::time_point t) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", ms);
}

json OptionalTime(const std::optional<WallClock::time_point>& t) {
  return t ? json(TimeText(*t)) : json(nullptr);
}

std::string Dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The expected object for one app. The ordered_json type keeps insertion order, so the order of
// the keys here is compared as well as their values. Monitor results and definitions are paired by
// index, so a record may not hold more results than its app has monitors.
json TreeOf(const AppStatus& a) {
  json monitors = json::array();
  for (std::size_t i = 0; i < a.monitors.size(); ++i) {
    const MonitorStatus& m = a.monitors[i];
    const Monitor& def = *a.app->Monitors[i];
    json o = {{"kind", String(def.Type)}, {"monitor", def.String()}, {"checked", m.checked}};
    // A monitor not yet checked has just the three keys above; the other four are left out, not
    // null.
    if (m.checked) {
      o["pass"] = m.pass;
      o["reason"] = m.reason;
      o["last_check"] = TimeText(m.lastCheck);
      // A double, so fractions survive: 1500 ns gives 0.0015, while a whole 5 ms is dumped as 5.0.
      o["duration_ms"] = std::chrono::duration<double, std::milli>(m.lastDuration).count();
    }
    monitors.push_back(std::move(o));
  }
  // Made an object explicitly: a default json is null, and an app without checks must give {}.
  json checks = json::object();
  for (const auto& [kind, c] : a.counters.checksByKind)
    checks[kind] = {{"pass", c.pass}, {"fail", c.fail}};
  return {
      {"name", a.name()},
      {"vip", a.vip()},
      {"source", a.source()},
      {"state", std::string(StateName(a.state))},
      {"since", TimeText(a.since)},
      {"reason", a.reason},
      {"rise", a.rise},
      {"fall", a.fall},
      {"consecutive_passes", a.consecutivePasses},
      {"consecutive_failures", a.consecutiveFailures},
      {"last_check", OptionalTime(a.lastCheck)},
      {"monitors", std::move(monitors)},
      {"announced_to", a.announcedTo},
      {"graceful_shutdown", a.gracefulShutdown},
      {"loopback", a.loopbackHeld ? json(a.vip()) : json(nullptr)},
      {"nat_rules", a.natRules},
      {"drain",
       {{"requested", a.drainRequested},
        {"file", a.app->DrainFile},
        {"file_present", a.drainFilePresent}}},
      {"counters",
       {{"checks", std::move(checks)},
        {"announcements", a.counters.announcements},
        {"withdrawals", a.counters.withdrawals},
        {"host_command_failures", a.counters.hostCommandFailures}}},
  };
}

// The expected peers array. A peer without an uptime, or with an empty BFD state, gets null for
// that key.
std::string PeersText(const std::vector<PeerStatus>& peers) {
  json out = json::array();
  for (const auto& p : peers) {
    out.push_back({
        {"address", p.address},
        {"as", p.as},
        {"state", p.state},
        {"uptime_seconds", p.uptime ? json(p.uptime->count()) : json(nullptr)},
        {"last_error", p.lastError},
        {"prefixes_sent", p.prefixesSent},
        {"updates_sent", p.updatesSent},
        {"updates_received", p.updatesReceived},
        {"notifications_sent", p.notificationsSent},
        {"notifications_received", p.notificationsReceived},
        {"flaps", p.flaps},
        {"bfd", p.bfdState.empty() ? json(nullptr) : json(p.bfdState)},
    });
  }
  return Dump(out);
}

// All values come from one seeded generator, so a failing record comes back on the next run of the
// same build. An added or moved draw changes every value drawn after it.
class Randomised {
 public:
  explicit Randomised(unsigned seed) : rng_(seed) {}

  // Joins 0 to 8 pieces, so the text may be empty. "\xff" is never valid UTF-8, and "\xc3" opens a
  // two-byte sequence that no piece continues, so both reach the replacement of invalid bytes.
  std::string Text() {
    static const std::string pieces[] = {"a",    "Z",    " ",    "\"",     "\\", "\n",
                                         "\t",   "\x01", "\x1f", "\x7f",   "é",  "\xff",
                                         "\xc3", "💡",    "/",    "port 80"};
    std::string s;
    for (int n = Int(0, 8); n > 0; --n) s += pieces[Int(0, int(std::size(pieces)) - 1)];
    return s;
  }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // The random shift spreads the sizes from 0 or 1 (shift 63) up to the full 64 bits; without it
  // nearly all numbers would have 19 or 20 digits.
  std::uint64_t Big() { return std::uniform_int_distribution<std::uint64_t>()(rng_) >> Int(0, 63); }
  // Tiny values, whole milliseconds and, in half of the draws, any size. Halving Big() clears the
  // top bit, so the signed count cannot turn negative.
  std::chrono::nanoseconds Duration() {
    switch (Int(0, 3)) {
      case 0:
        return std::chrono::nanoseconds(Int(0, 2000));
      case 1:
        return std::chrono::milliseconds(Int(0, 5000));
      default:
        return std::chrono::nanoseconds(std::int64_t(Big() >> 1));
    }
  }
  WallClock::time_point Time() {
    // The modulus keeps the year at four digits and the time within a signed 64-bit count of
    // nanoseconds.
    return WallClock::time_point(std::chrono::milliseconds(std::int64_t(Big() % 4102444800000ull)));
  }

  std::shared_ptr<AppStatus> Record(int i) {
    static const std::vector<std::vector<std::string>> monitorSets = {
        {},
        {"port:tcp:80"},
        {"port:udp:53", "exec:/usr/bin/check"},
        {"http://127.0.0.1:8080/health", "port:tcp:443", "dns://127.0.0.1/www.example.org"}};
    auto made = NewApp(fmt::format("app{}", i), "10.1.1.0/24", {},
                       monitorSets[std::size_t(Int(0, 3))], {}, Int(0, 1) ? "http" : "consul");
    EXPECT_TRUE(made) << made.error().message();
    // A copy, so that the random name and drain file are set without passing through NewApp.
    auto app = std::make_shared<App>(**made);
    app->Name += Text();  // what a name may carry once it is text of a record
    app->DrainFile = Text();
    auto a = std::make_shared<AppStatus>();
    a->app = app;
    // One result for each monitor definition, in the same order, as TreeOf pairs them by index.
    // About one in four is unchecked.
    for (std::size_t m = 0; m < app->Monitors.size(); ++m)
      a->monitors.push_back({Int(0, 3) > 0, Int(0, 1) == 1, Text(), Time(), Duration()});
    a->state = AppState(Int(0, 5));
    a->since = Time();
    a->reason = Text();
    a->rise = Int(1, 9);
    a->fall = Int(1, 9);
    a->consecutivePasses = Int(0, 1000000);
    a->consecutiveFailures = Int(0, 1000000);
    if (Int(0, 1)) a->lastCheck = Time();
    for (int n = Int(0, 2); n > 0; --n) a->announcedTo.push_back(Text());
    a->gracefulShutdown = Int(0, 1);
    a->loopbackHeld = Int(0, 1);
    for (int n = Int(0, 2); n > 0; --n) a->natRules.push_back(Text());
    a->drainRequested = Int(0, 1);
    a->drainFilePresent = Int(0, 1);
    for (int n = Int(0, 2); n > 0; --n) {
      // Both rounds may draw the same text; the second then overwrites the first and one kind
      // remains.
      auto& c = a->counters.checksByKind[Text()];
      c.pass = Big();
      c.fail = Big();
    }
    a->counters.announcements = Big();
    a->counters.withdrawals = Big();
    a->counters.hostCommandFailures = Big();
    return a;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(StatusJson, SameBytesAsTheTreeOverRandomisedRecords) {
  Randomised r(20270102);
  StatusSnapshot s;
  s.taken = r.Time();
  for (int i = 0; i < 2000; ++i) {
    auto a = r.Record(i);
    // Stops at the first record that differs and prints its index with both texts.
    ASSERT_EQ(AppStatusJson(*a), Dump(TreeOf(*a))) << i;
    s.apps.push_back(a);
  }
  std::sort(s.apps.begin(), s.apps.end(),
            [](const auto& x, const auto& y) { return x->name() < y->name(); });
  for (int i = 0; i < 3; ++i) {
    PeerStatus p;
    p.address = r.Text();
    p.as = std::uint32_t(r.Big());
    p.state = r.Text();
    // Peer 0 keeps no uptime, and just peer 2 may get a BFD state, so both null cases occur.
    if (i) p.uptime = std::chrono::seconds(r.Int(0, 1000000));
    p.lastError = r.Text();
    p.prefixesSent = r.Big();
    p.bfdState = i == 2 ? r.Text() : "";
    s.peers.push_back(p);
  }
  s.peersRefreshed = r.Time();

  // The outer object is joined by hand from the dumped parts, so its keys, commas and order must
  // match the writer's exactly.
  std::string tree = "{\"taken\":" + Dump(TimeText(s.taken)) + ",\"apps\":[";
  for (std::size_t i = 0; i < s.apps.size(); ++i) tree += (i ? "," : "") + Dump(TreeOf(*s.apps[i]));
  tree += "],\"peers\":" + PeersText(s.peers) +
          ",\"peers_refreshed\":" + Dump(OptionalTime(s.peersRefreshed)) + "}";
  // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 2000 records each.
  EXPECT_TRUE(StatusJson(s) == tree);
}

}  // namespace
}  // namespace controller
