#pragma once
// The host's networks as the VIP rules need them: the addresses of every interface but lo with
// the connected networks they imply, and the gateways and next hops of the main routing table,
// both families. A cache fed by rtnetlink notifications keeps a snapshot current, so that
// judging a VIP never lists the host's addresses (thousands of VIPs live on lo).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/ip.h"
#include "controller/host/interface_addresses.h"

namespace controller {

// An address of an interface other than lo.
struct HostAddress {
  std::string device;      // the interface, or its IPv4 label ("eth0:1")
  base::IPAddr address;    // the interface's own address
  base::IPPrefix network;  // the connected network it implies (the peer's, on point-to-point)
};

// A gateway or next hop of a route in the main table; a multipath route gives one per hop.
struct RouteHop {
  base::IPPrefix route;  // the destination, 0.0.0.0/0 or ::/0 for a default route
  base::IPAddr hop;
};

struct HostNetworks {
  std::vector<HostAddress> addresses;
  std::vector<RouteHop> hops;
};

// The snapshot a reader holds; never null once the cache runs.
using HostNetworksPtr = std::shared_ptr<const HostNetworks>;

class HostNetworkCache {
 public:
  using ChangeHook = std::function<void(const HostNetworksPtr&)>;

  // A notification burst of this many bytes (tens of thousands of changes) fits without loss;
  // lost ones cost a new dump.
  static constexpr int kEventBuffer = 32 << 20;

  // Subscribes to address, route and link notifications, dumps addresses and routes once and
  // starts the thread that follows the notifications.
  static base::Result<std::unique_ptr<HostNetworkCache>> Start(int eventBuffer = kEventBuffer);
  ~HostNetworkCache();
  HostNetworkCache(const HostNetworkCache&) = delete;
  HostNetworkCache& operator=(const HostNetworkCache&) = delete;

  // The current snapshot. Its lock guards the pointer's copy alone, never I/O.
  HostNetworksPtr Snapshot() const {
    std::lock_guard lock(snapshotMu_);
    return snapshot_;
  }

  // Called on the cache's thread with each new snapshot (null: none), under a lock that
  // OnChange takes too: once OnChange(nullptr) returns the old hook is never called again.
  // The hook must not block or call OnChange itself.
  void OnChange(ChangeHook hook);

  // Kernel dumps made since start (the first ones included): addresses and routes.
  std::uint64_t AddressDumps() const { return addressDumps_.load(); }
  std::uint64_t RouteDumps() const { return routeDumps_.load(); }
  // Notifications the cache's thread has read (lo's never reach it).
  std::uint64_t Notifications() const { return notifications_.load(); }

 private:
  HostNetworkCache() = default;
  // Each dump replaces what the cache holds of its kind; asked again when interrupted.
  base::Result<void> dumpLinks();
  base::Result<void> dumpAddresses();
  base::Result<void> dumpRoutes();
  base::Result<void> dumpAll();
  void run();
  // Reads what the subscribed socket holds without waiting; false when nothing was there.
  bool drain();
  // Applies one notification to the tables. Route changes, and the address and link changes
  // after which the kernel drops routes without a word, set `routesStale`.
  void apply(std::uint16_t type, std::span<const std::uint8_t> body, bool& changed,
             bool& routesStale);
  void publish();

  using AddressKey = std::tuple<unsigned, base::IPAddr, int>;  // index, address, length
  base::UniqueFd events_;                                      // the subscribed socket
  base::UniqueFd dumps_;                                       // requests and their answers
  base::UniqueFd wake_;                                        // eventfd: stop the thread
  unsigned loIndex_ = 0;
  std::uint32_t seq_ = 1;
  // Owned by the cache's thread once it runs (before that, by Start).
  std::map<unsigned, std::string> links_;
  std::map<AddressKey, HostAddress> addresses_;
  std::vector<RouteHop> hops_;

  // A mutex rather than std::atomic<shared_ptr>: libstdc++ 12's lock bit is invisible to
  // the thread sanitizer.
  mutable std::mutex snapshotMu_;
  HostNetworksPtr snapshot_;
  std::atomic<std::uint64_t> addressDumps_{0};
  std::atomic<std::uint64_t> routeDumps_{0};
  std::atomic<std::uint64_t> notifications_{0};
  std::mutex hookMu_;  // guards hook_ only; the hook runs on a copy, without the lock
  ChangeHook hook_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The host's networks read once (a check of a configuration, the journal at start): a cache
// started and stopped again, its first snapshot kept.
base::Result<HostNetworksPtr> ReadHostNetworks();

}  // namespace controller
