// Item 4's sender: the embedded speaker with N VIP paths in its table before its neighbour is
// added, so the whole table goes out as soon as the session is Established. The driver
// (bench/bulk.py) watches the wire and the router; this program only prints how long adding
// the paths took and then holds the session until its standard input closes.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging/logging.h"
#include "speaker/speaker.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: bench_bulk COUNT LOCAL_IP PEER_IP LOCAL_AS PEER_AS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Usage();
  logging::Init(argv[0]);
  const long count = std::strtol(argv[1], nullptr, 10);
  const std::string local = argv[2], peer = argv[3];
  const auto localAs = std::uint32_t(std::strtoul(argv[4], nullptr, 10));
  const auto peerAs = std::uint32_t(std::strtoul(argv[5], nullptr, 10));
  if (count <= 0 || count > (1 << 17)) return Usage();

  // Connect at once: the first-connect wait is the protocol's, not the transfer's.
  speaker::Timing timing;
  timing.firstConnectMin = std::chrono::milliseconds(0);
  timing.firstConnectJitter = std::chrono::milliseconds(0);
  speaker::Speaker s(timing);
  if (auto r = s.Start({localAs, base::ParseIP(local), -1}); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().message().c_str());
    return 1;
  }
  // /32 paths out of 198.18.0.0/15, the benchmarking range: 131072 addresses.
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    in_addr a{htonl((198u << 24) | (18u << 16) | std::uint32_t(i))};
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    speaker::Route p{
        *speaker::wire::MakePrefix(base::ParseIP(text), 32), 0, base::ParseIP(local), {}};
    if (auto r = s.AddPath(p); !r) {
      std::fprintf(stderr, "add path %s: %s\n", text, r.error().message().c_str());
      return 1;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("paths_added %ld %.6f\n", count, std::chrono::duration<double>(t1 - t0).count());
  std::fflush(stdout);

  speaker::NeighborConfig n;
  n.address = base::ParseIP(peer);
  n.peerAs = peerAs;
  n.ebgpMultihop = localAs != peerAs;
  n.multihopTtl = 255;
  if (auto r = s.AddNeighbor(n); !r) {
    std::fprintf(stderr, "add neighbor: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("neighbor_added\n");
  std::fflush(stdout);
  // Hold the session until the driver closes our standard input.
  while (std::getchar() != EOF) {
  }
  (void)s.Stop();
  return 0;
}
