// Drives the speaker API from a line protocol on standard input, for lab tests run in the host
// namespace. Each command answers one line on standard output: "ok", "error: <text>", or a
// JSON object for "record". First-connect timing is shortened; everything else is the default.
//
//   start AS ROUTER_ID
//   neighbor ADDRESS PEER_AS [multihop]
//   add PREFIX/LEN NEXT_HOP [COMMUNITY...]   (a community is hi:lo or a 32-bit number)
//   del PREFIX/LEN NEXT_HOP
//   wait STATE SECONDS                        (waits for the neighbour's session state 1..6)
//   record                                    (the first neighbour's record, as JSON)
//   shutdown ADDRESS
//   stop
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/ip.h"
#include "logging/logging.h"
#include "speaker/speaker.h"

namespace {

using namespace std::chrono_literals;

std::uint32_t Community(const std::string& s) {
  auto colon = s.find(':');
  if (colon == std::string::npos) return std::uint32_t(std::stoul(s));
  return std::uint32_t(std::stoul(s.substr(0, colon)) << 16 | std::stoul(s.substr(colon + 1)));
}

std::string Answer(const base::Result<void>& r) {
  return r ? "ok" : "error: " + r.error().message();
}

std::string Json(const speaker::PeerRecord& r) {
  std::string caps;
  for (const auto& c : r.localCap) caps += fmt::format("{}{}", caps.empty() ? "" : ",", c.code);
  const auto& af = r.afiSafis.at(0);
  return fmt::format(
      "{{\"state\":{},\"admin\":{},\"router_id\":\"{}\",\"local_address\":\"{}\","
      "\"hold\":{},\"keepalive\":{},\"received\":{},\"accepted\":{},\"sent_updates\":{},"
      "\"received_updates\":{},\"sent_notifications\":{},\"local_cap\":[{}]}}",
      int(r.sessionState), r.adminState, r.routerId, r.localAddress, r.negotiatedHoldTime,
      r.keepaliveInUse, af.received, af.accepted, r.sent.update, r.received.update,
      r.sent.notification, caps);
}

// "PREFIX/LEN NEXTHOP [COMMUNITY...]"
base::Result<speaker::Route> ParseRoute(std::istringstream& in) {
  std::string cidr, nh, c;
  in >> cidr >> nh;
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return base::Fail("want PREFIX/LEN");
  auto prefix = speaker::wire::MakePrefix(base::ParseIP(cidr.substr(0, slash)),
                                          std::stoi(cidr.substr(slash + 1)));
  if (!prefix) return base::Fail("bad prefix {}", cidr);
  speaker::Route r;
  r.prefix = *prefix;
  r.nextHop = base::ParseIP(nh);
  while (in >> c) r.communities.push_back(Community(c));
  return r;
}

}  // namespace

int main() {
  logging::speaker::SetLevel(logging::speaker::Level::Debug);
  speaker::Timing timing;
  // First attempt after 500 or 1000 ms; retries after 2-2.5 s.
  timing.firstConnectMin = 500ms;
  timing.firstConnectJitter = 1000ms;
  timing.jitterUnit = 500ms;
  timing.retryMin = 2000ms;
  timing.retryJitter = 1000ms;
  timing.retryConnectTimeout = 4000ms;
  timing.idleAfterSession = 1000ms;
  speaker::Speaker s(timing);
  std::string line;
  std::string neighbor;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string out;
    try {
      if (cmd == "start") {
        std::uint32_t as = 0;
        std::string id;
        in >> as >> id;
        out = Answer(s.Start({as, base::ParseIP(id), -1}));
      } else if (cmd == "neighbor") {
        std::string addr, flag;
        std::uint32_t as = 0;
        in >> addr >> as >> flag;
        neighbor = addr;
        bool mh = flag == "multihop";
        speaker::NeighborConfig n;
        n.address = base::ParseIP(addr);
        n.peerAs = as;
        n.ebgpMultihop = mh;
        n.multihopTtl = std::uint8_t(mh ? 255 : 0);
        out = Answer(s.AddNeighbor(n));
      } else if (cmd == "add" || cmd == "del") {
        auto r = ParseRoute(in);
        if (!r) {
          out = Answer(base::Fail(r.error()));
        } else {
          out = Answer(cmd == "add" ? s.AddPath(*r) : s.DeletePath(r->prefix));
        }
      } else if (cmd == "wait") {
        int state = 0, seconds = 0;
        in >> state >> seconds;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        out = "error: timeout";
        while (std::chrono::steady_clock::now() < deadline) {
          int now = 0;
          if (auto all = s.Neighbors(); all && !all->empty()) now = int(all->back().sessionState);
          if (now == state) {
            out = "ok";
            break;
          }
          std::this_thread::sleep_for(100ms);
        }
      } else if (cmd == "record") {
        out = "null";
        if (auto all = s.Neighbors(); all && !all->empty()) out = Json(all->back());
      } else if (cmd == "shutdown") {
        std::string addr;
        in >> addr;
        out = Answer(s.ShutdownNeighbor(base::ParseIP(addr)));
      } else if (cmd == "stop") {
        out = Answer(s.Stop());
      } else if (!cmd.empty()) {
        out = "error: unknown command " + cmd;
      }
    } catch (const std::exception& e) {
      out = std::string("error: ") + e.what();
    }
    if (!out.empty()) {
      std::printf("%s\n", out.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
