// The host worker: every change to the host (loopback addresses, NAT rules, the journal that
// the host layer writes) and every speaker call, off the serve loop. The loop queues jobs; the
// worker takes everything queued as one batch, runs it in order (apps rising together share
// one address exchange and one NAT transaction, shutdown's deletes one of each), and posts the
// outcomes back, where each job's continuation changes state and counters.
#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "controller/monitor/host_job.h"
#include "controller/monitor/monitor_mgr.h"
#include "logging/logging.h"

namespace controller {
namespace {

// The rule of an app's NAT entry, whose ports were judged decimal where the app entered.
base::Result<NatRuleSpec> RuleOf(const base::IPAddr& vip, const base::IPAddr& local,
                                 const NatEntry& nat) {
  NatRuleSpec rule{vip, local, nat.Protocol};
  for (auto [text, port] : {std::pair{&nat.LPort, &rule.lport}, {&nat.DPort, &rule.dport}}) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size() || v == 0 || v > 65535)
      return base::Fail("bad NAT port {:?}", *text);
    *port = std::uint16_t(v);
  }
  return rule;
}

}  // namespace

void MonitorMgr::queueHost(std::shared_ptr<HostJob> job) {
  hostQueue_.push_back(std::move(job));
  if (flushQueued_ || hostBusy_) return;
  // Sent once the loop has run what is queued before it, so the checks ending together go
  // in one batch.
  flushQueued_ = true;
  loop_.Post([this] {
    flushQueued_ = false;
    flushHost();
  });
}

void MonitorMgr::flushHost() {
  if (hostBusy_ || hostQueue_.empty()) return;
  hostBusy_ = true;
  ++inFlight_;
  auto batch = std::make_shared<std::vector<std::shared_ptr<HostJob>>>();
  batch->swap(hostQueue_);
  hostWorker_.Post([this, batch] {
    hostRunning_ = true;
    runHostBatch(*batch);
    hostRunning_ = false;
    loop_.Post([this, batch] {
      --inFlight_;
      hostBusy_ = false;
      for (auto& job : *batch)
        if (job->then) job->then(*job);
      flushHost();
    });
  });
}

void MonitorMgr::afterHostWork(std::function<void()> then) {
  auto job = std::make_shared<HostJob>(HostJob::Kind::Barrier);
  job->then = [then = std::move(then)](HostJob&) { then(); };
  queueHost(std::move(job));
}

void MonitorMgr::runHostBatch(std::vector<std::shared_ptr<HostJob>>& batch) {
  std::vector<std::shared_ptr<HostJob>> group;
  std::unordered_set<const void*> entries;  // the group's, so that shutdown's 100,000 jobs
                                            // are grouped in one pass, not one per job
  auto flush = [&] {
    if (group.empty()) return;
    if (group.front()->kind == HostJob::Kind::Rise) {
      runRises(group);
    } else {
      runDeletes(group);
    }
    group.clear();
    entries.clear();
  };
  for (auto& job : batch) {
    const bool rise = job->kind == HostJob::Kind::Rise;
    const bool bulk = job->kind == HostJob::Kind::Delete && job->bulk;
    if (!rise && !bulk) {
      flush();
      runHostJob(*job);
      continue;
    }
    // A group holds one kind, and an entry once.
    if (!group.empty() && (group.front()->kind != job->kind || entries.contains(job->entry.get())))
      flush();
    group.push_back(job);
    entries.insert(job->entry.get());
  }
  flush();
}

void MonitorMgr::runHostJob(HostJob& job) {
  using Kind = HostJob::Kind;
  switch (job.kind) {
    case Kind::Announce:
      if (job.entry->cancelled) break;
      if (auto r = deps_.announce(*job.entry->app->Vip, job.route); !r) {
        job.result = base::Fail("Failed to announce route: {}", r.error());
      } else {
        job.entry->host.announced = true;
        job.acted = true;
      }
      break;
    case Kind::AnnounceDraining:
      if (auto r = deps_.announceDraining(*job.entry->app->Vip, job.route); !r) {
        job.result = base::Fail("Failed to announce route: {}", r.error());
      } else {
        job.acted = true;
      }
      break;
    case Kind::Withdraw: {
      auto& host = job.entry->host;
      if (!host.announced) break;  // nothing stands to withdraw
      if (auto r = deps_.withdraw(*job.entry->app->Vip); !r) {
        job.result = base::Fail("Failed to withdraw route: {}", r.error());
        if (job.forget) host.announced = false;
      } else {
        host.announced = false;
        job.acted = true;
      }
      break;
    }
    case Kind::Delete: {
      const App& app = *job.entry->app;
      const auto& net = app.Vip->Net;
      auto failed = [&](const base::Result<void>& r) {
        if (r) return;
        ++job.hostFailures;
        LOG_ERROR("Failed to remove app: {}: {}", app.Name, r.error());
      };
      failed(deps_.deleteLoopback(net));
      if (app.NatEntries.empty()) break;
      auto& host = job.entry->host;
      auto local = host.natLocal.IsSet() ? base::Result<base::IPAddr>(host.natLocal)
                                         : deps_.localIP(FamilyOf(net.Addr()));
      if (!local) {
        LOG_ERROR("Failed to remove app: {}: {}", app.Name, local.error());
        break;
      }
      for (const auto& nat : app.NatEntries) {
        auto rule = RuleOf(net.Addr(), *local, nat);
        failed(rule ? deps_.natRule(NatOp::Delete, *rule) : base::Fail(rule.error()));
      }
      break;
    }
    case Kind::Shutdown:
      job.result = deps_.shutdown();
      break;
    case Kind::ReleaseAdopted:
      deps_.releaseAdopted(job.entry->app->Name);
      break;
    case Kind::Rise:
    case Kind::Barrier:
      break;
  }
}

void MonitorMgr::runRises(std::vector<std::shared_ptr<HostJob>>& rises) {
  std::erase_if(rises, [](const auto& j) { return j->entry->cancelled.load(); });
  if (rises.empty()) return;
  auto failed = [&](std::size_t i, base::Result<void> r) {
    ++rises[i]->hostFailures;
    rises[i]->result = std::move(r);
  };
  if (deps_.addLoopbacks && rises.size() > 1) {
    std::vector<std::pair<std::string, base::IPPrefix>> items;
    items.reserve(rises.size());
    for (auto& j : rises) items.emplace_back(j->entry->app->Name, j->entry->app->Vip->Net);
    auto added = deps_.addLoopbacks(items);
    for (std::size_t i = 0; i < rises.size(); ++i)
      if (i >= added.size() || !added[i])
        failed(i, i < added.size() ? std::move(added[i]) : base::Fail("no answer to the add"));
  } else {
    for (std::size_t i = 0; i < rises.size(); ++i)
      if (auto r = deps_.addLoopback(rises[i]->entry->app->Name, rises[i]->entry->app->Vip->Net);
          !r)
        failed(i, std::move(r));
  }

  std::vector<NatRuleSpec> rules;
  std::vector<std::size_t> owners;
  LocalIPs locals(deps_);
  for (std::size_t i = 0; i < rises.size(); ++i) {
    const App& app = *rises[i]->entry->app;
    if (!rises[i]->result || app.NatEntries.empty()) continue;
    const auto& net = app.Vip->Net;
    const auto& local = locals.Of(FamilyOf(net.Addr()));
    if (!local) {
      rises[i]->result =
          base::Fail("No local address for the NAT rules of {}: {}", app.Name, local.error());
      continue;
    }
    rises[i]->entry->host.natLocal = *local;
    rises[i]->natLocal = *local;
    for (const auto& nat : app.NatEntries) {
      auto rule = RuleOf(net.Addr(), *local, nat);
      if (!rule) {
        failed(i, base::Fail("Failed to add NAT rule of {}: {}", app.Name, rule.error()));
        break;
      }
      rules.push_back(std::move(*rule));
      owners.push_back(i);
    }
  }
  if (deps_.addNatRules && rises.size() > 1) {
    auto added = deps_.addNatRules(rules);
    for (std::size_t k = 0; k < rules.size(); ++k)
      if ((k >= added.size() || !added[k]) && rises[owners[k]]->result)
        failed(owners[k], k < added.size() ? std::move(added[k]) : base::Fail("no answer"));
  } else {
    for (std::size_t k = 0; k < rules.size(); ++k) {
      if (!rises[owners[k]]->result) continue;  // an app's rules after its first failure
      if (auto r = deps_.natRule(NatOp::Append, rules[k]); !r) failed(owners[k], std::move(r));
    }
  }

  // The host state is in: the announcements follow, in the order the apps rose.
  for (auto& j : rises) {
    if (!j->result) continue;
    if (auto r = deps_.announce(*j->entry->app->Vip, j->route); !r) {
      j->result = base::Fail("Failed to announce route: {}", r.error());
    } else {
      j->entry->host.announced = true;
      j->acted = true;
    }
  }
}

void MonitorMgr::runDeletes(std::vector<std::shared_ptr<HostJob>>& deletes) {
  if (deletes.empty()) return;
  if (!deps_.deleteLoopbacks || !deps_.deleteNatRules) {
    for (auto& j : deletes) {
      j->bulk = false;
      runHostJob(*j);
    }
    return;
  }
  // Every address in one netlink exchange and every rule in one transaction per family: at
  // thousands of apps one process per item would outlast a service manager's stop timeout.
  std::vector<base::IPPrefix> addrs;
  std::vector<NatRuleSpec> rules;
  std::vector<HostJob*> ruleOwners;
  addrs.reserve(deletes.size());
  auto failed = [](HostJob& j, const base::Result<void>& r) {
    if (r) return;
    ++j.hostFailures;
    LOG_ERROR("Failed to remove app: {}: {}", j.entry->app->Name, r.error());
  };
  LocalIPs locals(deps_);
  for (auto& j : deletes) {
    const auto& app = *j->entry->app;
    const auto& net = app.Vip->Net;
    addrs.push_back(net);
    if (app.NatEntries.empty()) continue;
    const auto& host = j->entry->host;
    auto local = host.natLocal.IsSet() ? base::Result<base::IPAddr>(host.natLocal)
                                       : locals.Of(FamilyOf(net.Addr()));
    if (!local) {
      LOG_ERROR("Failed to remove app: {}: {}", app.Name, local.error());
      continue;
    }
    for (const auto& nat : app.NatEntries) {
      auto rule = RuleOf(net.Addr(), *local, nat);
      if (!rule) {
        failed(*j, base::Fail(rule.error()));
        continue;
      }
      rules.push_back(std::move(*rule));
      ruleOwners.push_back(j.get());
    }
  }
  HostDeletes done;
  if (deps_.deleteHostState && !rules.empty()) {
    // The rules' transaction (the slow part: a process, and a kernel commit per rule) runs
    // beside the addresses' exchange instead of after it.
    done = deps_.deleteHostState(addrs, rules);
  } else {
    done.loopbacks = deps_.deleteLoopbacks(addrs);
    if (!rules.empty()) done.natRules = deps_.deleteNatRules(rules);
  }
  for (std::size_t i = 0; i < deletes.size() && i < done.loopbacks.size(); ++i)
    failed(*deletes[i], done.loopbacks[i]);
  for (std::size_t i = 0; i < ruleOwners.size() && i < done.natRules.size(); ++i)
    failed(*ruleOwners[i], done.natRules[i]);
}

void MonitorMgr::releaseAdoptedHostState(const EntryPtr& am) {
  if (deps_.releaseAdopted) queueHost(std::make_shared<HostJob>(HostJob::Kind::ReleaseAdopted, am));
}

void MonitorMgr::deleteHostState(const EntryPtr& am, bool bulk, std::function<void()> then) {
  auto job = std::make_shared<HostJob>(HostJob::Kind::Delete, am);
  job->bulk = bulk;
  job->then = [this, am, then = std::move(then)](HostJob& j) {
    am->status.Edit().counters.hostCommandFailures += std::uint64_t(j.hostFailures);
    am->hostHeld = false;
    if (then) then();
  };
  queueHost(std::move(job));
}

}  // namespace controller
