// /status's costs at many apps without the socket: the whole document rendered piece by
// piece (as an answer writes it), a snapshot assembled from the board after a change, and one
// app looked up by name from the board beside the same from a fresh snapshot.
//   bench_status_render [APPS] [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "controller/monitor/status_board.h"
#include "controller/monitor/status_json.h"

namespace {

using Clock = std::chrono::steady_clock;
using controller::AppState;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A record as the monitor publishes it for a port-checked app, half of them up and announced.
std::shared_ptr<const controller::AppStatus> Record(int i) {
  auto a = std::make_shared<controller::AppStatus>();
  a->app = *controller::NewApp(fmt::format("app{:06d}", i),
                               fmt::format("10.{}.{}.{}/32", i >> 16, (i >> 8) & 255, i & 255), {},
                               {fmt::format("port:tcp:{}", 20000 + i % 20000)}, {}, "config");
  const auto now = controller::WallClock::now();
  const bool up = i % 2 == 0;
  a->state = up ? AppState::Up : AppState::CleanupPending;
  a->since = now;
  a->reason = up ? "monitors passing" : "port monitor port:tcp:80: tcp port 80 is free";
  a->lastCheck = now;
  a->monitors.push_back({true, up, up ? "" : "tcp port 80 is free (nothing listens)", now,
                         std::chrono::microseconds(37 + i % 50)});
  if (up) {
    a->announcedTo = {"192.0.2.1"};
    a->loopbackHeld = true;
  }
  a->counters.checksByKind["port"].pass = std::uint64_t(i);
  a->counters.announcements = 1;
  return a;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int apps = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  controller::StatusBoard board;
  for (int i = 0; i < apps; ++i) board.PutApp(Record(i));
  controller::PeerStatus peer;
  peer.address = "192.0.2.1";
  peer.state = "established";
  board.PutPeers({peer});

  std::vector<double> render, snapshot, lookup, viaSnapshot;
  std::size_t bytes = 0;
  std::string piece;
  for (int r = 0; r < rounds; ++r) {
    // A change, as a check publishes before almost every request at 10,000 checks a second.
    board.PutApp(Record(r % apps));
    auto t0 = Clock::now();
    auto snap = board.Snapshot();
    snapshot.push_back(Ms(Clock::now() - t0));

    t0 = Clock::now();
    controller::StatusDocument doc(snap);
    bytes = 0;
    for (bool more = true; more;) {
      piece.clear();
      more = doc.Next(piece, 64 * 1024);
      bytes += piece.size();
    }
    render.push_back(Ms(Clock::now() - t0));

    const std::string name = fmt::format("app{:06d}", (r * 7919) % apps);
    board.PutApp(Record(r % apps));
    t0 = Clock::now();
    auto one = controller::AppStatusJson(*board.App(name));
    lookup.push_back(Ms(Clock::now() - t0));
    board.PutApp(Record(r % apps));
    t0 = Clock::now();
    auto same = controller::AppStatusJson(*board.Snapshot()->App(name));
    viaSnapshot.push_back(Ms(Clock::now() - t0));
    if (one != same) return std::fprintf(stderr, "lookup and snapshot differ\n"), 1;
  }
  std::printf(
      "{\"apps\": %d, \"rounds\": %d, \"bytes\": %zu, \"render_ms\": %.2f, \"snapshot_ms\": %.2f, "
      "\"name_lookup_ms\": %.4f, \"name_via_snapshot_ms\": %.3f}\n",
      apps, rounds, bytes, Median(render), Median(snapshot), Median(lookup), Median(viaSnapshot));
  return 0;
}
