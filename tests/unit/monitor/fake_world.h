#pragma once
// A scripted stand-in for the probes, host commands, BGP controller and Consul link: it
// records every call in order and answers as the test sets it up.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "controller/monitor/monitor_mgr.h"

namespace testworld {

using Clock = std::chrono::steady_clock;

struct Event {
  std::string text;
  Clock::time_point at;
};

class FakeWorld {
 public:
  FakeWorld();
  // Answers; an empty optional error means success.
  void SetPort(const std::string& key, bool held);  // key "tcp:80"
  // Answers for the next probes of `key`, then the SetPort answer again.
  void ScriptPort(const std::string& key, std::deque<bool> answers);
  void SetExec(bool ok);
  void SetFail(const std::string& what, std::optional<std::string> error);  // "lo+", "lo-",
  // "nat A", "nat D", "announce", "withdraw", "shutdown"
  void SetHealth(std::optional<base::Result<bool>> answer);  // nullopt: no Consul link
  // What the admission checks see; by default kPeerIP, and kHostIP/24 on eth0. A null
  // snapshot stands for networks that could not be read.
  void SetHost(std::vector<base::IPAddr> peers, controller::HostNetworksPtr networks);
  // No local address of the family for NAT rules (nullopt: the default ones).
  void SetLocalFail(controller::AddrFamily family, std::optional<std::string> error);
  // Runs inside every port probe (before it answers), outside the world's lock.
  void SetPortHook(std::function<void(int call)> hook);
  // The same, given the probe's key ("tcp:80"); runs after the call hook.
  void SetPortKeyHook(std::function<void(const std::string& key)> hook);

  // Simulated time: Deps() hands `clock` to the manager and the events carry its time.
  // Before Deps(); `clock` outlives the world.
  void UseClock(base::Clock* clock) { clock_ = clock; }
  controller::MonitorDeps Deps();

  std::vector<Event> Events();
  std::vector<std::string> Texts(const std::string& prefix = "");
  int Count(const std::string& prefix);
  // Waits (bounded) until `n` events start with `prefix`.
  bool WaitCount(const std::string& prefix, int n,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Times of the events that start with `prefix`.
  std::vector<Clock::time_point> Times(const std::string& prefix);

 private:
  void record(std::string text);
  base::Result<void> answer(const std::string& what);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<std::string, bool> ports_;
  std::map<std::string, std::deque<bool>> portScripts_;
  bool exec_ = true;
  std::map<std::string, std::string> failures_;
  std::optional<base::Result<bool>> health_;
  std::function<void(int)> portHook_;
  std::function<void(const std::string&)> portKeyHook_;
  std::vector<base::IPAddr> peers_;
  controller::HostNetworksPtr hostNetworks_;
  std::map<controller::AddrFamily, std::string> localFailures_;
  int portCalls_ = 0;
  base::Clock* clock_ = nullptr;
};

// Moves `clock` forward by `d` in steps of `step`, letting the manager settle after each one
// (every timer due, every probe and host batch back). False when it did not settle in time.
bool RunFor(controller::MonitorMgr& mgr, base::ManualClock& clock, std::chrono::nanoseconds d,
            std::chrono::nanoseconds step = std::chrono::milliseconds(1));

// An app record built directly, without the text grammars.
controller::AppPtr MakeApp(const std::string& name, const std::string& vip,
                           std::vector<controller::Monitor> monitors,
                           std::vector<std::string> nats = {},
                           const std::string& source = "config");
controller::Monitor Port(const std::string& proto, const std::string& port);
controller::Monitor Exec(const std::string& cmd);
controller::Monitor Consul();
// A snapshot of the host's networks: addresses as "eth0 192.0.2.10/24" (the connected network
// follows), next hops as "198.51.100.0/24 via 192.0.2.98".
controller::HostNetworksPtr Networks(std::vector<std::string> addresses,
                                     std::vector<std::string> hops = {});

config::Config TestConfig(std::chrono::milliseconds interval, std::chrono::milliseconds cleanup);

// Addresses the fake controller reports as its local ones, per family.
inline const char* kLocalIP = "192.0.2.10";
inline const char* kLocalIP6 = "2001:db8::10";
// The default peer and the host's address on eth0.
inline const char* kPeerIP = "198.51.100.1";
inline const char* kHostIP = "198.51.100.10";

}  // namespace testworld
