#pragma once
// One change to the host or the speaker, queued by the serve loop for the host worker, with
// the outcome the worker fills in and the continuation the loop runs with it.
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/ip.h"
#include "controller/monitor/monitor_mgr.h"

namespace controller {

enum class HostJobKind {
  Rise,              // loopback address, NAT rules, then the announcement
  Announce,          // the announcement alone (the host state is in place)
  AnnounceDraining,  // the route with GRACEFUL_SHUTDOWN
  Withdraw,          // the withdrawal, if the route stands
  Delete,            // loopback address and NAT rules deleted
  Shutdown,          // the BGP sessions ended
  ReleaseAdopted,    // an earlier run's host state kept for the app removed (it is down)
  Barrier,           // nothing: its continuation runs after every job queued before it
};

struct HostJob {
  using Kind = HostJobKind;
  explicit HostJob(Kind k, EntryPtr e = nullptr) : kind(k), entry(std::move(e)) {}

  Kind kind;
  EntryPtr entry;
  bool bulk = false;    // Delete: through the batch calls with the other bulk deletes
  bool forget = false;  // Withdraw: a failed withdrawal still counts the route as gone
  RouteState route = RouteState::Up;  // Rise, Announce, AnnounceDraining: the attributes

  // The outcome, filled in on the host worker.
  base::Result<void> result = base::Ok();  // the error as it is logged
  int hostFailures = 0;                    // host commands that failed
  bool acted = false;                      // the announcement or withdrawal was made
  base::IPAddr natLocal;                   // Rise: the local address of its NAT rules

  std::function<void(HostJob&)> then;  // on the loop, in the order the jobs were queued
};

}  // namespace controller
