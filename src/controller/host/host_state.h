#pragma once
// The host state the agent itself added, journalled so that it survives a crash: a layer over
// the host commands (addLoopback, deleteLoopback, natRule) with the same calls.
//  - An addition is recorded before it is made, a deletion after it was made.
//  - A deletion of state this run did not add does nothing and succeeds, so shutdown and
//    cleanup meet no error for an app that never came up.
//  - An address or rule already on the host that the agent did not add is left alone: it is
//    neither recorded nor ever deleted.
//  - Opening the journal removes from the host every entry an earlier run left in it.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // (none stacked on one there already); empty: natRule "C" and "A" one by one.
  std::function<std::vector<bool>(const std::vector<NatRuleSpec>& rules)> natRulesPresent;
  AddNatRulesFn addNatRules;
  std::function<base::Result<void>(const std::string& op, const base::IPAddr& vip,
                                   const base::IPAddr& localAddr, const std::string& protocol,
                                   const std::string& lport, const std::string& dport)>
      natRule;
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
  static base::Result<std::shared_ptr<HostState>> Open(const std::string& stateDir, HostOps ops,
                                                       VipCheck vipCheck = {});
  ~HostState() { Finish(); }
  // At an orderly end: removes the journal's files when nothing is held any more. Later
  // changes go unrecorded.
  void Finish();

  base::Result<void> AddLoopback(const std::string& name, const base::IPPrefix& addr);
  // AddLoopback for many at once (apps coming up together): the new entries in one journal
  // write, the addresses in one exchange with the host; result i belongs to item i.
  std::vector<base::Result<void>> AddLoopbacks(
      const std::vector<std::pair<std::string, base::IPPrefix>>& items);
  base::Result<void> DeleteLoopback(const base::IPPrefix& addr);
  // DeleteLoopback and NatRule("D") for many at once, each batch in one exchange with the
  // host (shutdown); result i belongs to item i.
  std::vector<base::Result<void>> DeleteLoopbacks(const std::vector<base::IPPrefix>& addrs);
  std::vector<base::Result<void>> DeleteNatRules(const std::vector<NatRuleSpec>& rules);
  // Both of the above together: the rules' transaction runs on a thread of its own beside the
  // addresses' exchange (different entries, different locks in the kernel), and what both
  // removed goes into one journal write. The results are those the two calls give.
  HostDeletes DeleteLoopbacksAndNatRules(const std::vector<base::IPPrefix>& addrs,
                                         const std::vector<NatRuleSpec>& rules);
  // NatRule("A") for many at once: the new entries in one journal write, the rules in one
  // transaction per family.
  std::vector<base::Result<void>> AddNatRules(const std::vector<NatRuleSpec>& rules);
  base::Result<void> NatRule(const std::string& op, const base::IPAddr& vip,
                             const base::IPAddr& localAddr, const std::string& protocol,
                             const std::string& lport, const std::string& dport);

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
  void CleanUpEarlierRun(std::map<std::string, HostEntry> earlier);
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
  // Deletes the held ones of `entries` through `batch` (opMu_ held by the caller) and adds
  // those gone from the host to `gone`, for the caller to unrecord. Takes viewMu_ alone, so
  // two may run at once on different entries.
  using DeleteBatch =
      std::function<std::vector<base::Result<void>>(const std::vector<std::size_t>&)>;
  std::vector<base::Result<void>> deleteHeld(std::vector<HostEntry> entries,
                                             const DeleteBatch& batch,
                                             std::vector<HostEntry>& gone);
  DeleteBatch loopbackDeletes(const std::vector<base::IPPrefix>& addrs) const;
  DeleteBatch natRuleDeletes(const std::vector<NatRuleSpec>& rules) const;
  base::Result<void> Delete(const HostEntry& e) const;
  // Journal writes; both are called with opMu_ held.
  base::Result<void> Record(const HostEntry& e);
  base::Result<void> Record(const std::vector<HostEntry>& entries);  // one write for all
  void Unrecord(const HostEntry& e);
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
};

}  // namespace controller
