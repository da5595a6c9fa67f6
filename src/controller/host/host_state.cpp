/*
 * Adds and deletes loopback addresses and NAT rules through the functions in HostOps and journals
 * each entry it holds, so that a later run can deal with what a crash left behind. An add is held
 * and journaled before the host is touched, a delete only after the host has done it. Open sorts
 * the earlier run's entries into gone, left alone, adopted and deleted; adopted ones wait for
 * Claim, or for RemoveAdopted when an app's verdict, the grace time or the end of the agent comes
 * first. Changes hold opMu_ from start to end, while viewMu_ covers short looks at held_, adopted_
 * and loopbackApp_ and is not kept across a host call.
 */
#include "controller/host/host_state.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"
#include "controller/host/interface_addresses.h"
#include "controller/host/loopback.h"
#include "controller/host/nat_rule.h"
#include "logging/logging.h"

namespace controller {
namespace {

bool BoundToLo(const base::IPPrefix& p) {
  // The common case, an address no interface holds, without listing every address (at
  // thousands of VIPs on lo the list takes milliseconds).
  if (!MayBeLocalAddress(p.Addr())) return false;
  auto list = interfaceAddresses();
  if (!list) return false;
  for (const auto& a : *list) {
    if (OnLoopback(a) && a.net.Addr() == p.Addr() && a.net.PrefixLen() == p.PrefixLen())
      return true;
  }
  return false;
}

// An empty answer means either that the address is not on lo or that the list could not be read.
// Removable refuses the entry in both cases.
std::optional<std::string> LabelOnLo(const base::IPPrefix& p) {
  auto list = interfaceAddresses();
  if (!list) return std::nullopt;
  for (const auto& a : *list) {
    if (OnLoopback(a) && a.net.Addr() == p.Addr() && a.net.PrefixLen() == p.PrefixLen())
      return a.name;
  }
  return std::nullopt;
}

std::string Describe(const HostEntry& e) {
  if (e.kind == HostEntry::Kind::Loopback)
    return fmt::format("loopback address {} of app {}", e.prefix.String(), base::GoQuote(e.app));
  return fmt::format("NAT rule {} {}:{} to {}:{} of app {}", base::GoQuote(e.protocol),
                     e.vip.String(), base::GoQuote(std::to_string(e.lport)), e.local.String(),
                     base::GoQuote(std::to_string(e.dport)), base::GoQuote(e.app));
}

// Compaction keeps the file within twice what is held, plus this slack.
constexpr std::size_t kCompactSlack = 1024;

}  // namespace

HostOps RealHostOps() {
  HostOps ops;
  // Every address change of the agent goes through one netlink socket.
  auto lo = std::make_shared<LoopbackAddresses>();
  // Each lambda holds its own reference to the shared LoopbackAddresses, so the object lives as
  // long as the last copy of these functions, beyond the return of RealHostOps.
  ops.addLoopback = [lo](const std::string& name, const base::IPPrefix& p) {
    return lo->Add(name, p);
  };
  ops.deleteLoopback = [lo](const base::IPPrefix& p) { return lo->Delete(p); };
  // For an address just seen to be absent from lo. The plain add serves one that may be bound
  // still.
  ops.addUnboundLoopback = [lo](const std::string& name, const base::IPPrefix& p) {
    return lo->AddUnbound(name, p);
  };
  ops.addLoopbacks = [lo](const std::vector<std::pair<std::string, base::IPPrefix>>& items) {
    return lo->AddAll(items);
  };
  ops.addUnboundLoopbacks = [lo](const std::vector<std::pair<std::string, base::IPPrefix>>& items) {
    return lo->AddAllUnbound(items);
  };
  ops.natRulesPresent = natRulesPresent;
  ops.addNatRules = addNatRules;
  ops.natRule = natRule;
  ops.deleteLoopbacks = [lo](const std::vector<base::IPPrefix>& addrs) {
    return lo->DeleteAll(addrs);
  };
  ops.deleteNatRules = deleteNatRules;
  ops.loopbackPresent = BoundToLo;
  ops.loopbackLabelOf = LabelOnLo;
  ops.addressLocal = MayBeLocalAddress;
  return ops;
}

// With an empty stateDir the object tracks its entries in memory only: no journal is opened,
// nothing of an earlier run is cleaned up and `adopt` has no effect. The same holds when the
// journal cannot be opened, for an agent must still be able to run without one.
base::Result<std::shared_ptr<HostState>> HostState::Open(const std::string& stateDir, HostOps ops,
                                                         VipCheck vipCheck, Adoption adopt) {
  std::shared_ptr<HostState> hs(new HostState(std::move(ops)));
  hs->vipCheck_ = std::move(vipCheck);
  if (stateDir.empty()) return hs;
  bool busy = false, untrusted = false;
  auto file = JournalFile::Open(stateDir, &busy, &untrusted);
  if (!file) {
    // The one case in which Open fails as a whole. Other trouble with the journal is logged and
    // the agent goes on.
    if (untrusted) return base::Fail("Host state journal refused: {}", file.error());
    // Another agent in this network namespace keeps the journal (and cleaned up at its start);
    // this one tracks its own state without one.
    if (busy) {
      LOG_WARNING(
          "Host state journal not used: {}; host state of this agent is not kept "
          "across a crash",
          file.error());
    } else {
      LOG_ERROR("Unable to use the host state journal: {}; host state is not kept across a crash",
                file.error());
    }
    return hs;
  }
  hs->journal_ = std::move(*file);
  JournalFile& j = *hs->journal_;
  if (!j.Identity().cookie)
    LOG_WARNING(
        "Host state journal {} is named by the network namespace's inode: this kernel gives "
        "no namespace cookie, and an inode number can be reused once its namespace is gone",
        j.Path());
  std::map<std::string, HostEntry> earlier;
  bool untrustedFile = false;
  if (auto text = j.ReadAll(&untrustedFile); !text) {
    if (untrustedFile) {
      LOG_ERROR(
          "Host state journal not applied: {}; its entries are left on the host, the file "
          "kept as {}",
          text.error(), j.SetAside("untrusted"));
    } else {
      LOG_ERROR("Unable to read the host state journal: {}", text.error());
    }
  } else if (!text->empty()) {
    earlier = hs->EntriesOf(j.Path(), *text,
                            [&j](std::string_view suffix) { return j.SetAside(suffix); });
  }
  // The previous release's file of this namespace: read and cleaned up once, then removed.
  // Nothing of it is adopted: it names no boot or namespace.
  std::set<std::string> legacyKeys;
  bool untrustedLegacy = false;
  if (auto legacy = j.ReadLegacy(&untrustedLegacy); !legacy) {
    LOG_ERROR("Host state journal of the previous release not applied: {}; left as it is",
              legacy.error());
  } else if (*legacy) {
    bool kept = false;  // not applied: left where it is for a person to look at
    // EntriesOf calls this only for a file it does not apply. The flag then keeps RemoveLegacy
    // below from deleting that file.
    auto entries = hs->EntriesOf(j.LegacyPath(), **legacy, [&](std::string_view) {
      kept = true;
      return j.LegacyPath();
    });
    // The keys are gathered before the merge, which moves entries out of this map. Where both
    // files name the same key, merge keeps the entry of the current journal with its pending mark,
    // but the key still counts as legacy and is not adopted.
    for (const auto& [key, e] : entries) legacyKeys.insert(key);
    earlier.merge(entries);
    if (!kept) j.RemoveLegacy();
  }
  hs->CleanUpEarlierRun(std::move(earlier), adopt, legacyKeys);
  if (!hs->adopted_.empty()) {
    LOG_INFO(
        "Host state journal: {} entries of the earlier run kept on the host for their apps to "
        "take over within {} ms",
        hs->adopted_.size(), adopt.grace.count());
    // The thread uses a raw pointer to the object, which holds because the destructor stops and
    // joins it before any member goes away. It starts after the cleanup, which changes the tables
    // without opMu_.
    hs->graceTimer_ = std::jthread([raw = hs.get(), grace = adopt.grace](std::stop_token stop) {
      raw->WaitForGrace(std::move(stop), grace);
    });
  }
  return hs;
}

// Gives the live entries of one journal text, or none when the file as a whole is not for this
// run; only then is setAside called. Refused lines cost just themselves, and the rest of the file
// still applies.
std::map<std::string, HostEntry> HostState::EntriesOf(
    const std::string& path, const std::string& text,
    const std::function<std::string(std::string_view suffix)>& setAside) {
  auto content = ParseJournal(text);
  if (!content) {
    // Kept for a person to look at; this run starts a journal of its own.
    LOG_ERROR("Unable to read the host state journal {}: {}; kept as {}", path, content.error(),
              setAside("unreadable"));
    return {};
  }
  const auto& id = journal_->Identity();
  // A version 1 header names no boot or namespace, so there is nothing to compare and its entries
  // pass.
  if (content->version >= 2 && (content->boot != id.boot || content->netns != id.netns)) {
    LOG_WARNING(
        "Host state journal {} belongs to boot {} and network namespace {}, not to this one "
        "(boot {}, namespace {}): its entries are left on the host, the file kept as {}",
        path, content->boot, content->netns, id.boot, id.netns, setAside("foreign"));
    return {};
  }
  for (const auto& why : content->refused)
    LOG_WARNING("Host state journal {}: {}: ignored", path, base::GoQuote(why));
  return std::move(content->live);
}

// Decides whether an entry from a journal may be deleted from the host. Both kinds must pass
// vipCheck_ when one is set; a NAT rule must then have the agent's form, and an IPv4 address must
// carry the agent's label for that app.
base::Result<void> HostState::Removable(const HostEntry& e) const {
  const base::IPPrefix vip =
      e.kind == HostEntry::Kind::Loopback
          ? e.prefix
          : base::IPPrefix::FromLength(e.vip, FamilyOf(e.vip) == AddrFamily::IPv4 ? 32 : 128);
  if (vipCheck_)
    if (auto ok = vipCheck_(vip); !ok) return ok;
  if (e.kind == HostEntry::Kind::Nat) {
    if (!NatRuleShown(e.Rule())) return base::Fail("not a rule of the form the agent writes");
    return base::Ok();
  }
  if (FamilyOf(e.prefix.Addr()) != AddrFamily::IPv4) return base::Ok();  // no labels
  // Without a way to read labels an IPv4 address counts as unreadable and stays on the host.
  auto label = ops_.loopbackLabelOf ? ops_.loopbackLabelOf(e.prefix) : std::nullopt;
  if (!label) return base::Fail("its label cannot be read");
  if (*label != loopbackLabel(e.app))
    return base::Fail("it carries the label {}, not the agent's {} for app {}",
                      base::GoQuote(*label), base::GoQuote(loopbackLabel(e.app)),
                      base::GoQuote(e.app));
  return base::Ok();
}

// Runs from Open once journal_ is set and before anyone else can reach the object, so it takes no
// opMu_. The first pass judges all loopback entries and the second acts, because the verdict on a
// rule depends on the address of its app, wherever that stands in the map.
void HostState::CleanUpEarlierRun(std::map<std::string, HostEntry> earlier, const Adoption& adopt,
                                  const std::set<std::string>& notAdoptable) {
  // The agent adds an app's NAT rules only once its VIP is on lo under the app's label: a
  // rule is removed only when its app's loopback entry is in the journal and is the agent's
  // (gone already, or bound under the agent's label), or when no interface holds its VIP any
  // more (the address went first and the rule's deletion failed or was cut short), so a
  // journal cannot name someone else's rule of the same form for a local address alone.
  std::vector<std::string> pending;
  for (const auto& [key, e] : earlier)
    if (e.pending != HostEntry::Pending::None)
      pending.push_back(fmt::format("{} of {}", PendingName(e.pending), Describe(e)));
  if (!pending.empty())
    LOG_INFO("journal: {} pending changes from the earlier run: {}", pending.size(),
             fmt::join(pending, "; "));
  std::map<base::IPAddr, std::string> ownVips;          // the VIP address and its app
  std::map<std::string, base::Result<void>> loopbacks;  // the verdict on each one bound
  for (const auto& [key, e] : earlier) {
    if (e.kind != HostEntry::Kind::Loopback) continue;
    // Only bound addresses get a verdict in `loopbacks`, so in the second pass a missing key means
    // the address is gone. ownVips takes the gone ones and those judged removable, not those that
    // were refused.
    const bool bound = Present(e);
    if (bound) loopbacks.emplace(key, Removable(e));
    if (!bound || loopbacks.at(key)) ownVips.emplace(e.prefix.Addr(), e.app);
  }
  for (auto& [key, e] : earlier) {
    const bool loopback = e.kind == HostEntry::Kind::Loopback;
    if (loopback ? !loopbacks.contains(key) : !Present(e)) {
      VLOG(2, "Host state journal: {} left by an earlier run is gone already", Describe(e));
      continue;
    }
    auto ok = loopback ? loopbacks.at(key) : Removable(e);
    if (ok && !loopback) {
      auto it = ownVips.find(e.vip);
      const bool ours = it != ownVips.end() && it->second == e.app;
      if (!ours && (!ops_.addressLocal || ops_.addressLocal(e.vip)))
        ok = base::Fail(
            "the journal holds no loopback address of the agent's for app {} at {}, which the host "
            "holds",
            base::GoQuote(e.app), e.vip.String());
    }
    if (!ok) {
      LOG_WARNING("Host state journal: {} not removed: {}; left on the host", Describe(e),
                  ok.error());
      // The entry is not held, so the rewrite at the end drops it from the journal and a later run
      // will not meet it there.
      continue;
    }
    // A delete that did not complete is finished, never adopted.
    if (adopt.apps.contains(e.app) && !notAdoptable.contains(key) &&
        e.pending != HostEntry::Pending::Delete) {
      // Hold locks viewMu_ itself, so it must come before the lock below. It must also come before
      // the insert, since each key in adopted_ has to be found in held_.
      Hold(e);
      std::lock_guard view(viewMu_);
      adopted_.insert(key);
      const bool v4 = loopback ? e.prefix.Addr().Is4() : e.vip.Is4();
      (v4 ? kept_.ipv4 : kept_.ipv6) = true;
      LOG_INFO("Kept {} of an earlier run for its app to take over", Describe(e));
      continue;
    }
    if (auto r = Delete(e); !r) {
      // Kept, so that a later run tries again.
      LOG_ERROR("Failed to remove {} left by an earlier run: {}", Describe(e), r.error());
      // The mark goes into the rewritten journal as a "! delete" line, which keeps the next start
      // from adopting the entry. As it is held, a delete by the app in this run works on it too.
      e.pending = HostEntry::Pending::Delete;
      Hold(e);
      continue;
    }
    LOG_INFO("Removed {} left by an earlier run", Describe(e));
  }
  // Replaces the earlier run's text with just the entries now held. If that fails the journal is
  // given up, and Write then succeeds without writing.
  if (auto r = journal_->Rewrite(Snapshot()); !r) {
    LOG_ERROR("Unable to write the host state journal: {}; host state is not kept across a crash",
              r.error());
    journal_.reset();
  }
  records_ = held_.size();
}

// The timer thread is joined before Finish and without holding opMu_: it may be waiting for that
// lock in WaitForGrace, and joining under the lock would never end.
HostState::~HostState() {
  if (graceTimer_.joinable()) {
    graceTimer_.request_stop();
    graceTimer_.join();
  }
  Finish();
}

void HostState::WaitForGrace(std::stop_token stop, std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(graceMu_);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting. Only the end
    // of the grace time or a stop request ends the wait, and after a stop the removal is left to
    // Finish.
    graceCv_.wait_for(lock, stop, grace, [] { return false; });
  }
  if (stop.stop_requested()) return;
  std::lock_guard lock(opMu_);
  RemoveAdopted([](const HostEntry&) { return true; },
                fmt::format("its app did not take it over within {} ms", grace.count()));
}

// Deletes the adopted entries that `which` picks; the caller holds opMu_. Their keys leave
// adopted_ at once, but the entries stay in held_ until the host has dropped them, so one whose
// delete fails goes on as an ordinary held entry marked for deletion.
void HostState::RemoveAdopted(const std::function<bool(const HostEntry&)>& which,
                              std::string_view why) {
  std::vector<HostEntry> entries;
  {
    std::lock_guard view(viewMu_);
    for (auto it = adopted_.begin(); it != adopted_.end();) {
      // at() throws if the key is missing; Release erases from both tables together so that this
      // cannot come about.
      const auto& e = held_.at(*it);
      if (!which(e)) {
        ++it;
        continue;
      }
      entries.push_back(e);
      it = adopted_.erase(it);
    }
  }
  // A VIP's rules before its address.
  std::stable_partition(entries.begin(), entries.end(),
                        [](const HostEntry& e) { return e.kind == HostEntry::Kind::Nat; });
  std::vector<HostEntry> gone, kept;
  for (const auto& e : entries) {
    if (auto r = Delete(e); !r && !ConfirmedAbsent(e)) {
      // Still held and in the journal: the app's own delete or a later start tries again.
      LOG_ERROR("Failed to remove {} kept from an earlier run: {}", Describe(e), r.error());
      kept.push_back(e);
      continue;
    }
    LOG_INFO("Removed {} kept from an earlier run: {}", Describe(e), why);
    gone.push_back(e);
  }
  DeletesDone(gone, kept);
}

// Lets an app take over an adopted entry; the caller holds opMu_. True means the entry was adopted
// for the same app and is now an ordinary held one, not that it is on the host, which callers
// check themselves. False means there was nothing to take over, or that the entry belonged to
// another app and its removal was tried first, so the caller goes on with a normal add.
bool HostState::Claim(const HostEntry& e) {
  const std::string key = e.Key();
  std::string owner;
  {
    std::lock_guard view(viewMu_);
    if (!adopted_.contains(key)) return false;
    owner = held_.at(key).app;
    if (owner == e.app) adopted_.erase(key);
  }
  if (owner == e.app) {
    Settle({e});  // bound or listed by the earlier run, as the callers check
    return true;
  }
  // Called after the viewMu_ block has ended, because RemoveAdopted takes that lock itself.
  RemoveAdopted([&](const HostEntry& x) { return x.Key() == key; },
                fmt::format("app {} takes its place", base::GoQuote(e.app)));
  return false;
}

void HostState::ReleaseAdopted(const std::string& app) {
  std::lock_guard lock(opMu_);
  RemoveAdopted([&](const HostEntry& e) { return e.app == app; },
                "its app's first verdict is down");
}

// Needs viewMu_ alone, so it answers while a slow host change holds opMu_.
std::set<std::string> HostState::AdoptedApps() const {
  std::set<std::string> out;
  std::lock_guard view(viewMu_);
  for (const auto& key : adopted_) out.insert(held_.at(key).app);
  return out;
}

void HostState::Finish() {
  std::lock_guard lock(opMu_);
  // An orderly end removes what the agent holds, also what no app took over.
  RemoveAdopted([](const HostEntry&) { return true; }, "the agent stops");
  // With entries still held the file stays in place, so that the next start finds them. A failed
  // removal just above leads here as well.
  if (journal_ && held_.empty()) {
    journal_->Remove();
    journal_.reset();
  }
}

std::string HostState::JournalPath() const {
  return journal_ ? journal_->Path() : std::string();
}

// For a NAT rule every failed check reads as not present, also one where the tool gave no real
// answer. Where that difference matters, ConfirmedAbsent is asked instead.
bool HostState::Present(const HostEntry& e) const {
  if (e.kind == HostEntry::Kind::Loopback) return ops_.loopbackPresent(e.prefix);
  return bool(ops_.natRule(NatOp::Check, e.Rule()));
}

// Not simply the opposite of Present: when the check of a rule hangs, both are false. Callers then
// keep the entry in the journal rather than forget a rule that may exist.
bool HostState::ConfirmedAbsent(const HostEntry& e) const {
  if (e.kind == HostEntry::Kind::Loopback) return !ops_.loopbackPresent(e.prefix);
  // iptables -C answers a missing rule with exit status 1; anything else says nothing.
  auto r = ops_.natRule(NatOp::Check, e.Rule());
  // The exact error text is compared, so it must stay in step with what natRule reports. With any
  // other wording a missing rule would be kept as pending.
  return !r && r.error().message() == "exit status 1";
}

base::Result<void> HostState::Delete(const HostEntry& e) const {
  if (e.kind == HostEntry::Kind::Loopback) return ops_.deleteLoopback(e.prefix);
  return ops_.natRule(NatOp::Delete, e.Rule());
}

std::string HostState::Snapshot() const {
  std::string out = JournalHeader(journal_->Identity().boot, journal_->Identity().netns) + "\n";
  for (const auto& [key, e] : held_) {
    out += AddRecord(e);
    if (e.pending != HostEntry::Pending::None) out += PendingRecord(e);
  }
  return out;
}

// Appends the record, or replaces the whole file with a snapshot. In the second case `record`
// itself is not used, so callers must change held_ before they call, or the change would be
// missing from the file.
base::Result<void> HostState::Write(const std::string& record, std::size_t count) {
  if (!journal_) return base::Ok();
  records_ += count;
  // With 10 entries held the limit is 2 * 10 + 1024 = 1044 records, and the write that brings the
  // count to 1045 compacts the file.
  if (rewrite_ || records_ > 2 * held_.size() + kCompactSlack) {
    records_ = held_.size();
    auto r = journal_->Rewrite(Snapshot());
    rewrite_ = !r;
    return r;
  }
  auto r = journal_->Append(record);
  // A failed append may have left part of a line behind. Further appends would run on from it, so
  // each later write tries a full rewrite until one succeeds.
  if (!r) rewrite_ = true;
  return r;
}

void HostState::Hold(const HostEntry& e) {
  std::lock_guard view(viewMu_);
  held_.emplace(e.Key(), e);
  // Keyed by the address without its prefix length, since a NAT rule knows only its VIP's address.
  // This is where rules get their app name from.
  if (e.kind == HostEntry::Kind::Loopback) loopbackApp_[e.prefix.Addr()] = e.app;
}

void HostState::Release(const HostEntry& e) {
  std::lock_guard view(viewMu_);
  held_.erase(e.Key());
  // Erased here too, so that adopted_ never names a key that held_ lacks.
  adopted_.erase(e.Key());
  if (e.kind == HostEntry::Kind::Loopback) loopbackApp_.erase(e.prefix.Addr());
}

base::Result<void> HostState::Record(const HostEntry& e) {
  return Record(std::vector<HostEntry>{e});
}

// Must succeed before the host is touched: a crash between the two then leaves a record without
// state, which the next start finds gone, and not state that nobody knows of. The entries must be
// new, because a failed write releases them all.
base::Result<void> HostState::Record(const std::vector<HostEntry>& entries) {
  std::string records;
  for (const auto& e : entries) {
    Hold(e);
    records += AddRecord(e);
  }
  if (auto r = Write(records, entries.size()); !r) {
    // The failed write has set rewrite_, so the next successful one is a snapshot without these
    // entries, whatever part of them reached the file.
    for (const auto& e : entries) Release(e);
    return base::Fail("Failed to record host state: {}", r.error());
  }
  return base::Ok();
}

void HostState::Unrecord(const HostEntry& e) {
  Unrecord(std::vector<HostEntry>{e});
}

// Called once the state is off the host. Written earlier, a crash before the delete would leave
// state on the host that no journal names.
void HostState::Unrecord(const std::vector<HostEntry>& entries) {
  if (entries.empty()) return;
  std::string records;
  for (const auto& e : entries) {
    Release(e);
    records += RemoveRecord(e);
  }
  // The state is gone already; a record that cannot be written only makes a later start look
  // for it in vain.
  if (auto r = Write(records, entries.size()); !r)
    LOG_ERROR("Failed to record host state: {}", r.error());
}

// Sets the mark in held_ first and then journals it; None writes a "! done" line, which clears an
// earlier mark. Entries no longer held are skipped.
void HostState::MarkPending(const std::vector<HostEntry>& entries, HostEntry::Pending p) {
  if (entries.empty()) return;
  std::string records;
  {
    std::lock_guard view(viewMu_);
    for (const auto& e : entries) {
      auto it = held_.find(e.Key());
      if (it == held_.end()) continue;
      it->second.pending = p;
      records += PendingRecord(it->second);
    }
  }
  if (auto r = Write(records, entries.size()); !r)
    LOG_ERROR("Failed to record host state: {}", r.error());
}

void HostState::DeletesDone(const std::vector<HostEntry>& gone,
                            const std::vector<HostEntry>& kept) {
  Unrecord(gone);
  MarkPending(kept, HostEntry::Pending::Delete);
}

// A failed add may still have taken effect, for instance when the tool hung after its change.
// Entries the host confirms as absent are forgotten, the others stay held with an add mark for the
// next start.
void HostState::AddFailed(const std::vector<HostEntry>& entries) {
  std::vector<HostEntry> gone, unsure;
  for (const auto& e : entries) (ConfirmedAbsent(e) ? gone : unsure).push_back(e);
  Unrecord(gone);
  MarkPending(unsure, HostEntry::Pending::Add);
}

// Clears the marks of entries whose change has now completed. Only entries that carry a mark cost
// a journal line: of 1000 addresses bound again with 2 marked, 2 lines are written.
void HostState::Settle(const std::vector<HostEntry>& entries) {
  std::vector<HostEntry> settled;
  {
    std::lock_guard view(viewMu_);
    for (const auto& e : entries)
      if (auto it = held_.find(e.Key());
          it != held_.end() && it->second.pending != HostEntry::Pending::None)
        settled.push_back(it->second);
  }
  MarkPending(settled, HostEntry::Pending::None);
}

// Takes one of three ways: an adopted entry of the same app is kept and bound again only if it has
// vanished, a new one is journaled and then bound, and one held already is bound again. An address
// on lo that is not held is left alone and reported as success; as it is never held,
// DeleteLoopback leaves it too.
base::Result<void> HostState::AddLoopback(const std::string& name, const base::IPPrefix& addr) {
  std::lock_guard lock(opMu_);
  auto e = HostEntry::Loopback(name, addr);
  if (Claim(e)) {
    // Bound by the earlier run under this app's label: nothing to change.
    if (ops_.loopbackPresent(addr)) return base::Ok();
    return ops_.addUnboundLoopback ? ops_.addUnboundLoopback(name, addr)
                                   : ops_.addLoopback(name, addr);
  }
  bool ours;
  {
    std::lock_guard view(viewMu_);
    ours = held_.contains(e.Key());
  }
  if (!ours) {
    if (ops_.loopbackPresent(addr)) {
      LOG_WARNING(
          "Loopback address {} is on lo already and was not added by the agent: left as "
          "it is",
          addr.String());
      return base::Ok();
    }
    if (auto r = Record(e); !r) return r;
    // Not bound (just looked): nothing to delete first.
    auto r = ops_.addUnboundLoopback ? ops_.addUnboundLoopback(name, addr)
                                     : ops_.addLoopback(name, addr);
    if (!r) AddFailed({e});
    return r;
  }
  // The address may still be bound here, so the plain add is used. A failure leaves the entry
  // held, as an earlier add may still be in force.
  auto r = ops_.addLoopback(name, addr);
  if (r) Settle({e});
  return r;
}

std::vector<base::Result<void>> HostState::AddLoopbacks(
    const std::vector<std::pair<std::string, base::IPPrefix>>& items) {
  std::lock_guard lock(opMu_);
  // Everything starts as success, which stands for the items that need no work: those taken over
  // and still bound, and those found on lo already.
  std::vector<base::Result<void>> out(items.size(), base::Ok());
  std::vector<std::size_t> again, fresh;  // held already (bound again), new to the journal
  std::vector<HostEntry> records;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [name, addr] = items[i];
    auto e = HostEntry::Loopback(name, addr);
    if (Claim(e)) {
      // Bound by the earlier run under this app's label: nothing to change.
      if (!ops_.loopbackPresent(addr)) again.push_back(i);
      continue;
    }
    bool ours;
    {
      std::lock_guard view(viewMu_);
      ours = held_.contains(e.Key());
    }
    if (ours) {
      again.push_back(i);
    } else if (ops_.loopbackPresent(addr)) {
      LOG_WARNING(
          "Loopback address {} is on lo already and was not added by the agent: left as "
          "it is",
          addr.String());
    } else {
      fresh.push_back(i);
      records.push_back(std::move(e));
    }
  }
  if (!records.empty()) {
    if (auto r = Record(records); !r) {
      // Nothing was recorded, so none of the new addresses may be bound. Those in `again` are in
      // the journal already and go ahead.
      for (auto i : fresh) out[i] = r;
      fresh.clear();
      records.clear();
    }
  }
  // One exchange for each kind; without the batch call, the single one per item.
  auto apply =
      [&](const std::vector<std::size_t>& which, const AddLoopbacksFn& batch,
          const std::function<base::Result<void>(const std::string&, const base::IPPrefix&)>&
              single) {
        std::vector<std::pair<std::string, base::IPPrefix>> some;
        for (auto i : which) some.push_back(items[i]);
        std::vector<base::Result<void>> r;
        if (batch) {
          r = batch(some);
        } else {
          for (const auto& [name, addr] : some) r.push_back(single(name, addr));
        }
        // Answers come in the order of `which`, not of the items: with which = {1, 3}, answer 1
        // belongs to item 3. An item without an answer counts as failed.
        for (std::size_t k = 0; k < which.size(); ++k)
          out[which[k]] = k < r.size() ? std::move(r[k]) : base::Fail("no answer to the add");
      };
  if (!again.empty()) apply(again, ops_.addLoopbacks, ops_.addLoopback);
  if (!fresh.empty()) {
    apply(fresh, ops_.addUnboundLoopbacks,
          ops_.addUnboundLoopback ? ops_.addUnboundLoopback : ops_.addLoopback);
    std::vector<HostEntry> failed;
    // fresh and records were filled together, so index k means the same address in both.
    for (std::size_t k = 0; k < fresh.size(); ++k)
      if (!out[fresh[k]]) failed.push_back(records[k]);
    AddFailed(failed);
  }
  std::vector<HostEntry> settled;
  for (auto i : again)
    if (out[i]) settled.push_back(HostEntry::Loopback(items[i].first, items[i].second));
  Settle(settled);
  return out;
}

base::Result<void> HostState::DeleteLoopback(const base::IPPrefix& addr) {
  std::lock_guard lock(opMu_);
  // The name is left empty because Key does not contain it. The held entry found below supplies
  // the real one.
  auto e = HostEntry::Loopback({}, addr);
  {
    std::lock_guard view(viewMu_);
    auto it = held_.find(e.Key());
    if (it == held_.end()) return base::Ok();  // not added by this run
    e = it->second;
  }
  auto r = ops_.deleteLoopback(addr);
  // A delete that failed because the address was gone already is reported as success.
  if (!r && !ConfirmedAbsent(e)) {
    MarkPending({e}, HostEntry::Pending::Delete);
    return r;
  }
  Unrecord(e);
  return base::Ok();
}

// Deletes the entries that are held and sorts them into gone and kept, with one result per entry.
// It changes neither held_ nor the journal; the caller does that through DeletesDone. This lets
// two calls run side by side on separate lists.
std::vector<base::Result<void>> HostState::deleteHeld(std::vector<HostEntry> entries,
                                                      const DeleteBatch& batch,
                                                      std::vector<HostEntry>& gone,
                                                      std::vector<HostEntry>& kept) {
  std::vector<base::Result<void>> out(entries.size(), base::Ok());
  std::vector<std::size_t> held;  // not added by this run: nothing to do, success
  {
    std::lock_guard view(viewMu_);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto it = held_.find(entries[i].Key());
      if (it == held_.end()) continue;
      entries[i] = it->second;
      held.push_back(i);
    }
  }
  if (held.empty()) return out;
  // The batch gets positions in `entries` and answers in that order. With entries 0 and 2 held,
  // results[1] belongs to entry 2.
  auto results = batch(held);
  for (std::size_t k = 0; k < held.size(); ++k) {
    const auto& e = entries[held[k]];
    // A failed delete is forgotten only when the host says the entry is not there: a check
    // that could not answer (a tool that hangs to its limit) keeps it for the next start.
    if (k < results.size() && !results[k] && !ConfirmedAbsent(e)) {
      out[held[k]] = results[k];
      kept.push_back(e);
      continue;
    }
    gone.push_back(e);
  }
  return out;
}

// The returned function refers to addrs and does not copy it, so it must be used while the
// caller's vector lives. The same goes for natRuleDeletes.
HostState::DeleteBatch HostState::loopbackDeletes(const std::vector<base::IPPrefix>& addrs) const {
  return [this, &addrs](const std::vector<std::size_t>& held) {
    std::vector<base::IPPrefix> some;
    for (auto i : held) some.push_back(addrs[i]);
    if (ops_.deleteLoopbacks) return ops_.deleteLoopbacks(some);
    std::vector<base::Result<void>> r;
    for (const auto& a : some) r.push_back(ops_.deleteLoopback(a));
    return r;
  };
}

HostState::DeleteBatch HostState::natRuleDeletes(const std::vector<NatRuleSpec>& rules) const {
  return [this, &rules](const std::vector<std::size_t>& held) {
    std::vector<NatRuleSpec> some;
    for (auto i : held) some.push_back(rules[i]);
    if (ops_.deleteNatRules) return ops_.deleteNatRules(some);
    std::vector<base::Result<void>> r;
    for (const auto& n : some) r.push_back(ops_.natRule(NatOp::Delete, n));
    return r;
  };
}

namespace {

std::vector<HostEntry> LoopbackEntries(const std::vector<base::IPPrefix>& addrs) {
  std::vector<HostEntry> entries;
  for (const auto& a : addrs) entries.push_back(HostEntry::Loopback({}, a));
  return entries;
}

std::vector<HostEntry> NatEntries(const std::vector<NatRuleSpec>& rules) {
  std::vector<HostEntry> entries;
  for (const auto& r : rules) entries.push_back(HostEntry::Nat({}, r));
  return entries;
}

}  // namespace

std::vector<base::Result<void>> HostState::DeleteLoopbacks(
    const std::vector<base::IPPrefix>& addrs) {
  std::lock_guard lock(opMu_);
  std::vector<HostEntry> gone, kept;
  auto out = deleteHeld(LoopbackEntries(addrs), loopbackDeletes(addrs), gone, kept);
  DeletesDone(gone, kept);
  return out;
}

std::vector<base::Result<void>> HostState::DeleteNatRules(const std::vector<NatRuleSpec>& rules) {
  std::lock_guard lock(opMu_);
  std::vector<HostEntry> gone, kept;
  auto out = deleteHeld(NatEntries(rules), natRuleDeletes(rules), gone, kept);
  DeletesDone(gone, kept);
  return out;
}

// Deletes both kinds at the same time under one hold of opMu_. The threads share only held_, which
// deleteHeld reads under viewMu_, and the journal is written after both have ended.
HostDeletes HostState::DeleteLoopbacksAndNatRules(const std::vector<base::IPPrefix>& addrs,
                                                  const std::vector<NatRuleSpec>& rules) {
  std::lock_guard lock(opMu_);
  HostDeletes out;
  // One pair of lists for each thread, joined into one only after the inner block has ended and
  // with it the rule thread.
  std::vector<HostEntry> gone, natGone, kept, natKept;
  auto deleteRules = [&] {
    out.natRules = deleteHeld(NatEntries(rules), natRuleDeletes(rules), natGone, natKept);
  };
  {
    std::jthread nat;
    try {
      nat = std::jthread(deleteRules);
    } catch (const std::system_error&) {
      // The constructor threw before the function ran, so the rules are deleted once here and not
      // twice.
      deleteRules();  // no thread to be had: one after the other
    }
    out.loopbacks = deleteHeld(LoopbackEntries(addrs), loopbackDeletes(addrs), gone, kept);
  }  // joined
  gone.insert(gone.end(), natGone.begin(), natGone.end());
  kept.insert(kept.end(), natKept.begin(), natKept.end());
  DeletesDone(gone, kept);
  return out;
}

// Sorts the rules into those held, those taken over and those unknown, asks the host about the
// last two in one go, journals the new ones and appends in one batch. The loopback entry of a VIP
// should be held before its rules are added, as the app name of a rule comes from there.
std::vector<base::Result<void>> HostState::AddNatRules(const std::vector<NatRuleSpec>& rules) {
  std::lock_guard lock(opMu_);
  std::vector<base::Result<void>> out(rules.size(), base::Ok());
  std::vector<HostEntry> entries;
  std::vector<std::size_t> held, unknown;  // added by this run; not (maybe someone else's)
  // Rules an earlier run added for the same app, taken over: appended only when gone.
  std::set<std::size_t> claimed;
  std::vector<std::size_t> claimedOrder;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto e = HostEntry::Nat({}, rules[i]);
    {
      std::lock_guard view(viewMu_);
      if (auto it = loopbackApp_.find(rules[i].vip); it != loopbackApp_.end()) e.app = it->second;
    }
    // Claim locks viewMu_ and may write the journal, so it needs a loop of its own ahead of the
    // one below, which holds viewMu_ throughout.
    if (Claim(e)) claimed.insert(i);
  }
  {
    std::lock_guard view(viewMu_);
    std::set<std::string> seen;  // a rule given twice is added once
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const auto& r = rules[i];
      auto e = HostEntry::Nat({}, r);
      if (!seen.insert(e.Key()).second) {
        // Pushed although it is not used, so that entries[i] keeps standing for rules[i]. The
        // repeated rule reports success whatever happens to the first.
        entries.push_back(std::move(e));
        continue;
      }
      if (claimed.contains(i)) {
        entries.push_back(held_.at(e.Key()));
        claimedOrder.push_back(i);
        continue;
      }
      if (auto it = held_.find(e.Key()); it != held_.end()) {
        entries.push_back(it->second);
        held.push_back(i);
        continue;
      }
      // The app's name is not a rule's: the loopback entry of the same VIP has it.
      if (auto it = loopbackApp_.find(r.vip); it != loopbackApp_.end()) e.app = it->second;
      entries.push_back(std::move(e));
      unknown.push_back(i);
    }
  }
  std::vector<NatRuleSpec> asked;
  for (auto i : unknown) asked.push_back(rules[i]);
  // The unknown rules come first, so the answer for claimed rule k is at unknown.size() + k: with
  // 3 unknown and 2 claimed, the claimed ones are at 3 and 4.
  for (auto i : claimedOrder) asked.push_back(rules[i]);
  std::vector<bool> present;
  if (ops_.natRulesPresent) {
    present = ops_.natRulesPresent(asked);
  } else {
    for (const auto& r : asked) present.push_back(bool(ops_.natRule(NatOp::Check, r)));
  }
  for (std::size_t k = 0; k < claimedOrder.size(); ++k)
    if (unknown.size() + k >= present.size() || !present[unknown.size() + k])
      held.push_back(claimedOrder[k]);
  std::vector<std::size_t> fresh;
  std::vector<HostEntry> records;
  for (std::size_t k = 0; k < unknown.size(); ++k) {
    const auto& r = rules[unknown[k]];
    // Not recorded and so not held: a later delete through this class leaves the rule on the host.
    if (k < present.size() && present[k]) {
      LOG_WARNING(
          "{}:{} NAT rule for {} is on the host already and was not added by the agent: "
          "left as it is",
          base::GoQuote(r.protocol), base::GoQuote(std::to_string(r.lport)), r.vip.String());
      continue;
    }
    fresh.push_back(unknown[k]);
    records.push_back(entries[unknown[k]]);
  }
  if (!records.empty()) {
    if (auto r = Record(records); !r) {
      for (auto i : fresh) out[i] = r;
      fresh.clear();
      records.clear();
    }
  }
  // Held rules first, then new ones, so the position tells them apart below. With 2 held and 3
  // new, a success at 0 or 1 clears a mark, while a failure at 2 to 4 goes to AddFailed. A held
  // rule whose append fails keeps its entry.
  std::vector<std::size_t> add = held;
  add.insert(add.end(), fresh.begin(), fresh.end());
  if (add.empty()) return out;
  std::vector<NatRuleSpec> some;
  for (auto i : add) some.push_back(rules[i]);
  std::vector<base::Result<void>> added;
  if (ops_.addNatRules) {
    added = ops_.addNatRules(some);
  } else {
    for (const auto& r : some) added.push_back(ops_.natRule(NatOp::Append, r));
  }
  std::vector<HostEntry> failed, settled;
  for (std::size_t k = 0; k < add.size(); ++k) {
    out[add[k]] = k < added.size() ? std::move(added[k]) : base::Fail("no answer to the add");
    if (!out[add[k]] && k >= held.size()) failed.push_back(entries[add[k]]);
    if (out[add[k]] && k < held.size()) settled.push_back(entries[add[k]]);
  }
  AddFailed(failed);
  Settle(settled);
  return out;
}

base::Result<void> HostState::NatRule(NatOp op, const NatRuleSpec& rule) {
  // A check changes nothing and takes no lock, so it does not wait for a change in progress.
  if (op == NatOp::Check) return ops_.natRule(op, rule);
  std::lock_guard lock(opMu_);
  auto e = HostEntry::Nat({}, rule);
  if (op == NatOp::Append) {
    {
      std::lock_guard view(viewMu_);
      if (auto it = loopbackApp_.find(rule.vip); it != loopbackApp_.end()) e.app = it->second;
    }
    // Added by an earlier run for the same app and still there: nothing to change.
    if (Claim(e) && Present(e)) return base::Ok();
  }
  std::optional<HostEntry> held;
  {
    std::lock_guard view(viewMu_);
    if (auto it = held_.find(e.Key()); it != held_.end()) held = it->second;
  }
  if (op == NatOp::Delete) {
    if (!held) return base::Ok();  // not added by this run
    auto r = ops_.natRule(NatOp::Delete, rule);
    // The rule is forgotten when the delete worked or when the host confirms that it is not there.
    // Otherwise it stays held with a delete mark, and the caller sees the error.
    if (!r && !ConfirmedAbsent(*held)) {
      MarkPending({*held}, HostEntry::Pending::Delete);
      return r;
    }
    Unrecord(*held);
    return base::Ok();
  }
  if (!held) {
    if (Present(e)) {
      LOG_WARNING(
          "{}:{} NAT rule for {} is on the host already and was not added by the agent: "
          "left as it is",
          base::GoQuote(rule.protocol), base::GoQuote(std::to_string(rule.lport)),
          rule.vip.String());
      return base::Ok();
    }
    // The app's name is not a rule's: the loopback entry of the same VIP has it.
    {
      std::lock_guard view(viewMu_);
      if (auto it = loopbackApp_.find(rule.vip); it != loopbackApp_.end()) e.app = it->second;
    }
    if (auto r = Record(e); !r) return r;
  }
  auto r = ops_.natRule(NatOp::Append, rule);
  // Only a new rule can be dropped again after a failure. One held before stays as it was, since
  // an earlier append may still be in force.
  if (!r && !held) AddFailed({e});
  if (r && held) Settle({*held});
  return r;
}

// Groups what is held by app, adopted and pending entries included, under viewMu_ alone. Rules
// recorded while no loopback entry had their VIP appear under the empty name.
std::map<std::string, HostState::AppHostState> HostState::Held() const {
  std::map<std::string, AppHostState> out;
  std::lock_guard view(viewMu_);
  for (const auto& [k, e] : held_) {
    auto& app = out[e.app];
    if (e.kind == HostEntry::Kind::Loopback) {
      app.loopback = e.prefix;
    } else {
      app.natRules.push_back(e);
    }
  }
  return out;
}

}  // namespace controller
