#pragma once
// The host state the agent itself added, journalled so that it survives a crash: a layer over
// the host commands (addLoopback, deleteLoopback, natRule) with the same calls.
//  - An addition is recorded before it is made, a deletion after it was made.
//  - A deletion of state this run did not add does nothing and succeeds, so shutdown and
//    cleanup meet no error for an app that never came up.
//  - An address or rule already on the host that the agent did not add is left alone: it is
//    neither recorded nor ever deleted.
//  - Opening the journal removes from the host every entry an earlier run left in it, except
//    those of the apps expected to come up again: these are adopted (kept on the host, held),
//    and an app that comes up with exactly that state takes it over with no host change.
//    Adopted state its app does not take over within the grace period, or whose app's first
//    verdict is down (ReleaseAdopted), is removed as usual.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "controller/host/host_journal.h"
#include "controller/host/journal_file.h"
#include "controller/host/nat_batch.h"

namespace controller {

// The host commands under the layer; tests put fakes here.
struct HostOps {
  std::function<base::Result<void>(const std::string& name, const base::IPPrefix& addr)>
      addLoopback;
  std::function<base::Result<void>(const base::IPPrefix& addr)> deleteLoopback;
  // addLoopback for an address found unbound (no delete first); empty: addLoopback.
  std::function<base::Result<void>(const std::string& name, const base::IPPrefix& addr)>
      addUnboundLoopback;
  // Many adds in one exchange each, with and without the delete first; empty: the single
  // calls.
  AddLoopbacksFn addLoopbacks;
  AddLoopbacksFn addUnboundLoopbacks;
  // NAT rules: which are on the host (one listing), and many appended in one transaction
  // (none stacked on one there already); empty: natRule Check and Append one by one.
  std::function<std::vector<bool>(const std::vector<NatRuleSpec>& rules)> natRulesPresent;
  AddNatRulesFn addNatRules;
  std::function<base::Result<void>(NatOp op, const NatRuleSpec& rule)> natRule;
  // Many deletes in one exchange each (result i for item i); empty: the single calls.
  DeleteLoopbacksFn deleteLoopbacks;
  DeleteNatRulesFn deleteNatRules;
  // True when the prefix is bound to lo (under any label).
  std::function<bool(const base::IPPrefix& addr)> loopbackPresent;
  // The label of the prefix on lo ("lo:web"; "lo" for IPv6, which has no labels); none when
  // it is not bound.
  std::function<std::optional<std::string>(const base::IPPrefix& addr)> loopbackLabelOf;
  // True when some interface of the host holds the address.
  std::function<bool(const base::IPAddr& addr)> addressLocal;
};

// Whether a prefix may be a VIP on this host (the rules every app's VIP passes).
using VipCheck = std::function<base::Result<void>(const base::IPPrefix& vip)>;

// addLoopback, deleteLoopback, natRule and the interface list of the host.
HostOps RealHostOps();

// What an earlier run left in a trusted journal (this boot's, this namespace's) that this one
// keeps in place for the apps about to come up again.
struct Adoption {
  // The apps expected to come up: those configured at start and those handed over by the
  // process before. Entries of any other app are removed at start.
  std::set<std::string> apps;
  // How long adopted state waits for its app to take it over before it is removed.
  std::chrono::milliseconds grace{std::chrono::seconds(60)};
};

// The families of which adopted state forwards traffic at start.
struct KeptFamilies {
  bool ipv4 = false;
  bool ipv6 = false;
};

class HostState {
 public:
  // Opens the journal in `stateDir` and removes an earlier run's entries from the host,
  // logging each at INFO. An empty `stateDir`, or a journal that cannot be used (logged as an
  // ERROR), leaves the layer working without one: this run's state is still tracked, only
  // not across a crash. Fails only for a state directory that is not to be trusted (see
  // JournalFile): the agent must not start then.
  //
  // An entry is removed only when `vipCheck` passes its VIP, an address still carries the
  // agent's label for the entry's app (IPv4) and a rule is exactly of the form the agent
  // writes; any other entry is reported and left on the host. A file of another boot or
  // network namespace, or one not the agent's user's alone, is not applied: it is reported
  // and kept under another name.
  //
  // With `adopt`, the entries of its apps that pass those checks and are on the host are not
  // removed but adopted (see above); none are adopted from the previous release's file.
  static base::Result<std::shared_ptr<HostState>> Open(const std::string& stateDir, HostOps ops,
                                                       VipCheck vipCheck = {}, Adoption adopt = {});
  ~HostState();
  // At an orderly end: removes the adopted state no app took over, then the journal's files
  // when nothing is held any more. Later changes go unrecorded.
  void Finish();

  base::Result<void> AddLoopback(const std::string& name, const base::IPPrefix& addr);
  // AddLoopback for many at once (apps coming up together): the new entries in one journal
  // write, the addresses in one exchange with the host; result i belongs to item i.
  std::vector<base::Result<void>> AddLoopbacks(
      const std::vector<std::pair<std::string, base::IPPrefix>>& items);
  base::Result<void> DeleteLoopback(const base::IPPrefix& addr);
  // DeleteLoopback and NatRule(Delete) for many at once, each batch in one exchange with the
  // host (shutdown); result i belongs to item i.
  std::vector<base::Result<void>> DeleteLoopbacks(const std::vector<base::IPPrefix>& addrs);
  std::vector<base::Result<void>> DeleteNatRules(const std::vector<NatRuleSpec>& rules);
  // Both of the above together: the rules' transaction runs on a thread of its own beside the
  // addresses' exchange (different entries, different locks in the kernel), and what both
  // removed goes into one journal write. The results are those the two calls give.
  HostDeletes DeleteLoopbacksAndNatRules(const std::vector<base::IPPrefix>& addrs,
                                         const std::vector<NatRuleSpec>& rules);
  // NatRule(Append) for many at once: the new entries in one journal write, the rules in one
  // transaction per family.
  std::vector<base::Result<void>> AddNatRules(const std::vector<NatRuleSpec>& rules);
  base::Result<void> NatRule(NatOp op, const NatRuleSpec& rule);

  // Removes what is still adopted for `app` (its first verdict is down: the earlier run's
  // state no longer serves anything). Nothing for an app without adopted state.
  void ReleaseAdopted(const std::string& app);
  // The families of the state adopted at start (fixed once Open returns).
  KeptFamilies Kept() const { return kept_; }
  // The apps with state still adopted, not yet taken over.
  std::set<std::string> AdoptedApps() const;

  // What the agent holds on the host, by app.
  struct AppHostState {
    std::optional<base::IPPrefix> loopback;
    std::vector<HostEntry> natRules;
  };
  std::map<std::string, AppHostState> Held() const;
  // The journal's path; empty without one.
  std::string JournalPath() const;

 private:
  explicit HostState(HostOps ops) : ops_(std::move(ops)) {}
  // Removes (or adopts, for the apps of `adopt`, unless the key is in `notAdoptable`) the
  // earlier run's entries.
  void CleanUpEarlierRun(std::map<std::string, HostEntry> earlier, const Adoption& adopt,
                         const std::set<std::string>& notAdoptable);
  // Takes over the adopted entry of `e`'s key for `e.app`: true when it is adopted by that
  // app (now simply held). An adopted entry of another app is removed first (false).
  bool Claim(const HostEntry& e);
  // Removes the adopted entries `which` selects, logging why (opMu_ held by the caller).
  void RemoveAdopted(const std::function<bool(const HostEntry&)>& which, std::string_view why);
  void WaitForGrace(std::stop_token stop, std::chrono::milliseconds grace);
  // The entries of a journal's text worth acting on; nothing for a file that cannot be read
  // or is not this boot's and namespace's (reported, and kept through `setAside`, which
  // returns the name it is kept under).
  std::map<std::string, HostEntry> EntriesOf(
      const std::string& path, const std::string& text,
      const std::function<std::string(std::string_view suffix)>& setAside);
  // Why an earlier run's entry, present on the host, must be left there; Ok to remove it.
  base::Result<void> Removable(const HostEntry& e) const;
  bool Present(const HostEntry& e) const;
  // The host answered that `e` is not there (not merely: the check failed).
  bool ConfirmedAbsent(const HostEntry& e) const;
  // Deletes the held ones of `entries` through `batch` (opMu_ held by the caller), adding
  // those gone from the host to `gone`, for the caller to unrecord, and those not confirmed
  // removed to `kept`, for the caller to mark pending. Takes viewMu_ alone, so two may run at
  // once on different entries.
  using DeleteBatch =
      std::function<std::vector<base::Result<void>>(const std::vector<std::size_t>&)>;
  std::vector<base::Result<void>> deleteHeld(std::vector<HostEntry> entries,
                                             const DeleteBatch& batch, std::vector<HostEntry>& gone,
                                             std::vector<HostEntry>& kept);
  DeleteBatch loopbackDeletes(const std::vector<base::IPPrefix>& addrs) const;
  DeleteBatch natRuleDeletes(const std::vector<NatRuleSpec>& rules) const;
  base::Result<void> Delete(const HostEntry& e) const;
  // Journal writes; both are called with opMu_ held.
  base::Result<void> Record(const HostEntry& e);
  base::Result<void> Record(const std::vector<HostEntry>& entries);  // one write for all
  void Unrecord(const HostEntry& e);
  // Marks held entries whose change did not complete (opMu_ held), in one journal write.
  void MarkPending(const std::vector<HostEntry>& entries, HostEntry::Pending p);
  // Entries whose add failed: forgotten when the host says they are not there, else marked
  // pending.
  void AddFailed(const std::vector<HostEntry>& entries);
  // Held entries added again: a pending mark is cleared.
  void Settle(const std::vector<HostEntry>& entries);
  // After deletes: what went is forgotten, what the host may still hold is marked a pending
  // delete (opMu_ held).
  void DeletesDone(const std::vector<HostEntry>& gone, const std::vector<HostEntry>& kept);
  // Many removals in one journal write (a batch's deletes): one sync, not one per entry.
  void Unrecord(const std::vector<HostEntry>& entries);
  void Hold(const HostEntry& e);     // takes viewMu_
  void Release(const HostEntry& e);  // takes viewMu_
  // Appends `record` (`count` records in one text), or rewrites the file when it has grown.
  base::Result<void> Write(const std::string& record, std::size_t count = 1);
  std::string Snapshot() const;

  HostOps ops_;
  VipCheck vipCheck_;
  std::optional<JournalFile> journal_;
  std::mutex opMu_;  // one host change and its journal record at a time
  std::size_t records_ = 0;
  bool rewrite_ = false;  // a failed append may have left a cut record: rewrite instead
  mutable std::mutex viewMu_;
  std::map<std::string, HostEntry> held_;            // by Key(); written under both locks
  std::map<base::IPAddr, std::string> loopbackApp_;  // the app of each held VIP address
  std::set<std::string> adopted_;                    // keys of held_ not yet taken over
  KeptFamilies kept_;
  std::mutex graceMu_;
  std::condition_variable_any graceCv_;
  std::jthread graceTimer_;  // last: stopped and joined before the rest goes
};

}  // namespace controller
