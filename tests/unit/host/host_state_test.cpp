#include "controller/host/host_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "controller/app/vip_policy.h"
#include "controller/host/loopback.h"
#include "logging/logging.h"

namespace controller {
namespace {

// A host with loopback prefixes and NAT rules as text, and a log of the changes made to it.
struct FakeHost {
  std::set<std::string> lo, nat;
  std::map<std::string, std::string> labels;  // of the addresses in lo that have one
  std::vector<std::string> changes;
  std::set<std::string> refuse;  // changes that fail

  static std::string NatText(const NatRuleSpec& r) {
    return fmt::format("{} {}:{}->{}:{}", r.protocol, r.vip.String(), r.lport, r.localAddr.String(),
                       r.dport);
  }
  base::Result<void> Change(const std::string& what) {
    changes.push_back(what);
    if (refuse.contains(what)) return base::Fail("refused {}", what);
    return base::Ok();
  }
  HostOps Ops() {
    HostOps ops;
    ops.addLoopback = [this](const std::string& name, const base::IPPrefix& p) {
      auto r = Change("add lo " + p.String() + " " + name);
      if (r) lo.insert(p.String());
      if (r) labels[p.String()] = loopbackLabel(name);
      return r;
    };
    ops.deleteLoopback = [this](const base::IPPrefix& p) -> base::Result<void> {
      auto r = Change("del lo " + p.String());
      if (!r) return r;
      if (!lo.erase(p.String())) return base::Fail("exit status 2");
      return base::Ok();
    };
    ops.natRule = [this](NatOp op, const NatRuleSpec& given) -> base::Result<void> {
      std::string rule = NatText(given);
      if (op == NatOp::Check) return nat.contains(rule) ? base::Ok() : base::Fail("exit status 1");
      auto r = Change(fmt::format("{} nat {}", NatOpLetter(op), rule));
      if (!r) return r;
      if (op == NatOp::Append) nat.insert(rule);
      if (op == NatOp::Delete && !nat.erase(rule)) return base::Fail("exit status 1");
      return base::Ok();
    };
    ops.loopbackPresent = [this](const base::IPPrefix& p) { return lo.contains(p.String()); };
    ops.addressLocal = [this](const base::IPAddr& a) {
      for (const auto& p : lo)
        if (base::ParseCIDR(p)->Addr() == a) return true;
      return false;
    };
    ops.loopbackLabelOf = [this](const base::IPPrefix& p) -> std::optional<std::string> {
      if (!lo.contains(p.String())) return std::nullopt;
      auto it = labels.find(p.String());
      return it == labels.end() ? "lo" : it->second;
    };
    return ops;
  }
};

const base::IPPrefix kWeb = *base::ParseCIDR("10.1.1.0/24");
const base::IPAddr kLocal = base::ParseIP("192.0.2.10");

class HostStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("hoststate-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::shared_ptr<HostState> Open() { return HostState::Open(dir_.string(), host_.Ops()).value(); }
  std::string Journal(const HostState& hs) {
    std::ifstream in(hs.JournalPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  base::Result<void> AddWeb(HostState& hs) {
    if (auto r = hs.AddLoopback("web", kWeb); !r) return r;
    return hs.NatRule(NatOp::Append, {kWeb.Addr(), kLocal, "tcp", 80, 8080});
  }

  std::filesystem::path dir_;
  FakeHost host_;
};

TEST_F(HostStateTest, AddRecordsBeforeAndDeleteAfter) {
  auto hs = Open();
  ASSERT_FALSE(hs->JournalPath().empty());
  ASSERT_TRUE(AddWeb(*hs));
  auto id = CurrentJournalIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(Journal(*hs), JournalHeader(id->boot, id->netns) +
                              "\n+ lo 10.1.1.0/24 name=web\n"
                              "+ nat 4 10.1.1.0 192.0.2.10 tcp 80 8080 name=web\n");
  auto held = hs->Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held["web"].loopback->String(), "10.1.1.0/24");
  ASSERT_EQ(held["web"].natRules.size(), 1u);
  EXPECT_EQ(held["web"].natRules[0].dport, 8080);
  // Added again while held: the command runs again, the journal is unchanged.
  ASSERT_TRUE(AddWeb(*hs));
  EXPECT_EQ(host_.changes.size(), 4u);
  ASSERT_TRUE(hs->DeleteLoopback(kWeb));
  ASSERT_TRUE(hs->NatRule(NatOp::Delete, {kWeb.Addr(), kLocal, "tcp", 80, 8080}));
  EXPECT_TRUE(host_.lo.empty() && host_.nat.empty());
  EXPECT_TRUE(hs->Held().empty());
  auto c = ParseJournal(Journal(*hs));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->live.empty());
  EXPECT_TRUE(c->refused.empty());
}

// The batches delete what this run holds in one call each, leave the rest alone, keep a rule
// they could not delete, and leave the journal as the single deletes would.
// Shutdown's deletes, as two calls and as the one that runs the rules beside the addresses:
// the same results, the same host and journal afterwards.
TEST_F(HostStateTest, BatchDeletesGoThroughTheJournal) {
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "together" : "apart");
    TearDown();
    host_ = FakeHost();
    int loBatches = 0, natBatches = 0;
    std::mutex hostMu;  // the fake host is one set of containers; the batches may run at once
    auto ops = host_.Ops();
    auto single = ops;
    ops.deleteLoopbacks = [&](const std::vector<base::IPPrefix>& addrs) {
      std::lock_guard lock(hostMu);
      ++loBatches;
      std::vector<base::Result<void>> out;
      for (const auto& a : addrs) out.push_back(single.deleteLoopback(a));
      return out;
    };
    ops.deleteNatRules = [&](const std::vector<NatRuleSpec>& rules) {
      std::lock_guard lock(hostMu);
      ++natBatches;
      std::vector<base::Result<void>> out;
      for (const auto& r : rules) out.push_back(single.natRule(NatOp::Delete, r));
      return out;
    };
    auto hs = HostState::Open(dir_.string(), ops).value();
    const auto api = *base::ParseCIDR("10.2.2.0/24");
    const auto other = *base::ParseCIDR("10.3.3.0/24");  // never added by this run
    ASSERT_TRUE(AddWeb(*hs));
    ASSERT_TRUE(hs->AddLoopback("api", api));
    ASSERT_TRUE(hs->NatRule(NatOp::Append, {api.Addr(), kLocal, "udp", 53, 53}));
    host_.refuse.insert("D nat " + FakeHost::NatText({api.Addr(), kLocal, "udp", 53, 53}));

    const std::vector<base::IPPrefix> addrs = {kWeb, other, api};
    const std::vector<NatRuleSpec> rules = {{kWeb.Addr(), kLocal, "tcp", 80, 8080},
                                            {api.Addr(), kLocal, "udp", 53, 53},
                                            {other.Addr(), kLocal, "tcp", 1, 1}};
    HostDeletes done;
    if (together) {
      done = hs->DeleteLoopbacksAndNatRules(addrs, rules);
    } else {
      done.loopbacks = hs->DeleteLoopbacks(addrs);
      done.natRules = hs->DeleteNatRules(rules);
    }
    ASSERT_EQ(done.loopbacks.size(), 3u);
    for (const auto& r : done.loopbacks) EXPECT_TRUE(r);
    ASSERT_EQ(done.natRules.size(), 3u);
    EXPECT_TRUE(done.natRules[0]);
    EXPECT_FALSE(done.natRules[1]);  // still on the host: kept, and kept in the journal
    EXPECT_TRUE(done.natRules[2]);
    EXPECT_EQ(loBatches, 1);
    EXPECT_EQ(natBatches, 1);
    EXPECT_TRUE(host_.lo.empty());
    auto held = hs->Held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_FALSE(held["api"].loopback);
    EXPECT_EQ(held["api"].natRules.size(), 1u);
    // A next run after a crash finds only the rule that stayed.
    host_.refuse.clear();
    hs.reset();
    host_.changes.clear();
    auto next = Open();
    EXPECT_EQ(host_.changes,
              (std::vector<std::string>{"D nat " +
                                        FakeHost::NatText({api.Addr(), kLocal, "udp", 53, 53})}));
  }
}

// Apps coming up together: one batch call for the new addresses and one for those held
// already, the new ones recorded before the call, one that the host refuses not recorded
// after it, and an address someone else bound left alone.
TEST_F(HostStateTest, BatchAddsGoThroughTheJournal) {
  std::vector<std::size_t> fresh, again;
  auto ops = host_.Ops();
  auto single = ops;
  auto batchOf = [&](std::vector<std::size_t>& sizes) {
    return [&, single](const std::vector<std::pair<std::string, base::IPPrefix>>& items) {
      sizes.push_back(items.size());
      std::vector<base::Result<void>> out;
      for (const auto& [name, addr] : items) out.push_back(single.addLoopback(name, addr));
      return out;
    };
  };
  ops.addUnboundLoopbacks = batchOf(fresh);
  ops.addLoopbacks = batchOf(again);
  auto hs = HostState::Open(dir_.string(), ops).value();
  ASSERT_TRUE(hs->AddLoopback("web", kWeb));
  const auto api = *base::ParseCIDR("10.2.2.0/24"), db = *base::ParseCIDR("10.3.3.0/24"),
             theirs = *base::ParseCIDR("10.4.4.0/24");
  host_.lo.insert(theirs.String());
  host_.refuse.insert("add lo " + db.String() + " db");
  auto r = hs->AddLoopbacks({{"web", kWeb}, {"api", api}, {"db", db}, {"theirs", theirs}});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(r[0]);
  EXPECT_TRUE(r[1]);
  ASSERT_FALSE(r[2]);
  EXPECT_EQ(r[2].error().message(), "refused add lo 10.3.3.0/24 db");
  EXPECT_TRUE(r[3]);
  EXPECT_EQ(fresh, (std::vector<std::size_t>{2}));  // api and db, in one call
  EXPECT_EQ(again, (std::vector<std::size_t>{1}));  // web, bound again
  auto held = hs->Held();
  EXPECT_EQ(held.size(), 2u);
  EXPECT_TRUE(held.contains("web") && held.contains("api"));
  auto c = ParseJournal(Journal(*hs));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->live.size(), 2u);
  // A next run after a crash removes web and api only.
  hs.reset();
  auto next = Open();
  EXPECT_EQ(host_.lo, (std::set<std::string>{theirs.String()}));
}

// NAT rules of apps coming up together: one listing for what is there, one batch for the
// rest, each new rule under its VIP's app in the journal; someone else's rule left alone, a
// refused one not recorded, one given twice added once.
TEST_F(HostStateTest, BatchNatAddsGoThroughTheJournal) {
  int listings = 0, batches = 0;
  auto ops = host_.Ops();
  auto single = ops;
  ops.natRulesPresent = [&](const std::vector<NatRuleSpec>& rules) {
    ++listings;
    std::vector<bool> out;
    for (const auto& r : rules) out.push_back(bool(single.natRule(NatOp::Check, r)));
    return out;
  };
  ops.addNatRules = [&](const std::vector<NatRuleSpec>& rules) {
    ++batches;
    std::vector<base::Result<void>> out;
    for (const auto& r : rules) out.push_back(single.natRule(NatOp::Append, r));
    return out;
  };
  auto hs = HostState::Open(dir_.string(), ops).value();
  const auto api = *base::ParseCIDR("10.2.2.0/24");
  ASSERT_TRUE(AddWeb(*hs));
  ASSERT_TRUE(hs->AddLoopbacks({{"api", api}}).front());
  host_.nat.insert(FakeHost::NatText({api.Addr(), kLocal, "tcp", 22, 22}));  // someone's
  host_.refuse.insert("A nat " + FakeHost::NatText({api.Addr(), kLocal, "udp", 53, 53}));
  const std::vector<NatRuleSpec> rules = {
      {kWeb.Addr(), kLocal, "tcp", 80, 8080},  // held: appended again
      {api.Addr(), kLocal, "tcp", 443, 8443},  // new
      {api.Addr(), kLocal, "tcp", 22, 22},     // someone else's
      {api.Addr(), kLocal, "udp", 53, 53},     // refused
      {api.Addr(), kLocal, "tcp", 443, 8443},  // twice
  };
  auto r = hs->AddNatRules(rules);
  ASSERT_EQ(r.size(), rules.size());
  EXPECT_TRUE(r[0] && r[1] && r[2] && r[4]);
  EXPECT_FALSE(r[3]);
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(batches, 1);
  auto held = hs->Held();
  ASSERT_EQ(held["api"].natRules.size(), 1u);
  EXPECT_EQ(held["api"].natRules[0].lport, 443);
  EXPECT_EQ(held["web"].natRules.size(), 1u);
  // A next run after a crash removes the agent's rules only.
  hs.reset();
  host_.refuse.clear();
  auto next = Open();
  EXPECT_EQ(host_.nat,
            (std::set<std::string>{FakeHost::NatText({api.Addr(), kLocal, "tcp", 22, 22})}));
}

TEST_F(HostStateTest, NeverAddedIsNeverDeleted) {
  auto hs = Open();
  // Nothing of this run: no command, no error.
  EXPECT_TRUE(hs->DeleteLoopback(kWeb));
  EXPECT_TRUE(hs->NatRule(NatOp::Delete, {kWeb.Addr(), kLocal, "tcp", 80, 8080}));
  EXPECT_TRUE(host_.changes.empty());
  // State put there by someone else is left as it is, now and at deletion.
  host_.lo.insert("10.1.1.0/24");
  host_.nat.insert(FakeHost::NatText({kWeb.Addr(), kLocal, "tcp", 80, 8080}));
  ASSERT_TRUE(AddWeb(*hs));
  EXPECT_TRUE(hs->DeleteLoopback(kWeb));
  EXPECT_TRUE(hs->NatRule(NatOp::Delete, {kWeb.Addr(), kLocal, "tcp", 80, 8080}));
  EXPECT_TRUE(host_.changes.empty());
  EXPECT_EQ(host_.lo.size(), 1u);
  EXPECT_EQ(host_.nat.size(), 1u);
  EXPECT_TRUE(hs->Held().empty());
}

TEST_F(HostStateTest, FailedAddLeavesNothingRecorded) {
  auto hs = Open();
  host_.refuse.insert("add lo 10.1.1.0/24 web");
  EXPECT_FALSE(hs->AddLoopback("web", kWeb));
  EXPECT_TRUE(hs->Held().empty());
  EXPECT_TRUE(ParseJournal(Journal(*hs))->live.empty());
  // A deletion that fails while the state is still there is reported and kept.
  host_.refuse.clear();
  ASSERT_TRUE(hs->AddLoopback("web", kWeb));
  host_.refuse.insert("del lo 10.1.1.0/24");
  EXPECT_FALSE(hs->DeleteLoopback(kWeb));
  EXPECT_EQ(hs->Held().size(), 1u);
  // Gone behind the agent's back: the deletion fails but nothing is left to report.
  host_.refuse.clear();
  host_.lo.clear();
  EXPECT_TRUE(hs->DeleteLoopback(kWeb));
  EXPECT_TRUE(hs->Held().empty());
}

// A run that ends without deleting (kill -9): the next one removes what the journal holds and
// nothing else.
TEST_F(HostStateTest, NextRunRemovesWhatACrashLeft) {
  std::string path;
  {
    auto hs = Open();
    ASSERT_TRUE(AddWeb(*hs));
    ASSERT_TRUE(hs->AddLoopback("api", *base::ParseCIDR("10.2.0.0/16")));
    ASSERT_TRUE(hs->AddLoopback("gone", *base::ParseCIDR("10.3.0.0/16")));
    path = hs->JournalPath();
  }  // the lock goes with the process; the journal stays
  // Cut in the middle of a last record, as a crash in the write would leave it.
  std::ofstream(path, std::ios::app) << "+ lo 10.4.0.0/16 na";
  host_.lo.erase("10.3.0.0/16");   // already gone
  host_.lo.insert("10.9.0.0/16");  // someone else's
  host_.refuse.insert("del lo 10.2.0.0/16");
  host_.changes.clear();
  auto hs = Open();
  EXPECT_EQ(host_.lo, (std::set<std::string>{"10.2.0.0/16", "10.9.0.0/16"}));
  EXPECT_TRUE(host_.nat.empty());
  EXPECT_EQ(host_.changes.size(), 3u);  // web's address and rule, api's refused deletion
  // What could not be removed stays journalled for the run after.
  auto c = ParseJournal(Journal(*hs));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->live.size(), 1u);
  EXPECT_EQ(c->live.begin()->second.app, "api");
  EXPECT_FALSE(c->tornTail);
}

// A restart after a crash with the same apps configured: their state stays on the host and
// is taken over with no change; an app not configured any more is removed at start, one
// whose first verdict is down when it says so, and an address another app now claims when
// it comes up.
TEST_F(HostStateTest, ExpectedAppsAdoptTheirStateInPlace) {
  const auto api = *base::ParseCIDR("10.2.0.0/16"), down = *base::ParseCIDR("10.3.0.0/16"),
             gone = *base::ParseCIDR("10.4.0.0/16"), late = *base::ParseCIDR("10.5.0.0/16"),
             six = *base::ParseCIDR("2001:db8:5::/64");
  {
    auto hs = Open();
    ASSERT_TRUE(AddWeb(*hs));
    for (auto [name, p] :
         {std::pair{"api", api}, {"down", down}, {"gone", gone}, {"late", late}, {"six", six}})
      ASSERT_TRUE(hs->AddLoopback(name, p));
    ASSERT_TRUE(hs->NatRule(NatOp::Append, {down.Addr(), kLocal, "udp", 53, 53}));
  }  // killed: nothing deleted
  host_.changes.clear();
  Adoption adopt{{"web", "api", "down", "late", "six"}, std::chrono::hours(1)};
  auto hs = HostState::Open(dir_.string(), host_.Ops(), {}, adopt).value();
  EXPECT_EQ(host_.changes, (std::vector<std::string>{"del lo 10.4.0.0/16"}));
  EXPECT_TRUE(hs->Kept().ipv4 && hs->Kept().ipv6);
  EXPECT_EQ(hs->AdoptedApps(), (std::set<std::string>{"web", "api", "down", "late", "six"}));

  // Taken over as they were: one at a time, in a batch, the rules in a batch.
  host_.changes.clear();
  ASSERT_TRUE(hs->AddLoopback("web", kWeb));
  for (const auto& r : hs->AddLoopbacks({{"six", six}, {"down2", api}}))
    EXPECT_TRUE(r) << r.error().message();
  for (const auto& r : hs->AddNatRules({{kWeb.Addr(), kLocal, "tcp", 80, 8080}}))
    EXPECT_TRUE(r) << r.error().message();
  // api's address is another app's now: removed, then added under its label.
  EXPECT_EQ(host_.changes,
            (std::vector<std::string>{"del lo 10.2.0.0/16", "add lo 10.2.0.0/16 down2"}));
  EXPECT_EQ(host_.labels["10.2.0.0/16"], "lo:down2");
  EXPECT_EQ(hs->AdoptedApps(), (std::set<std::string>{"down", "late"}));

  // down's first verdict: its rule, then its address.
  host_.changes.clear();
  hs->ReleaseAdopted("down");
  EXPECT_EQ(host_.changes, (std::vector<std::string>{
                               "D nat " + FakeHost::NatText({down.Addr(), kLocal, "udp", 53, 53}),
                               "del lo 10.3.0.0/16"}));
  // What was taken over is held as this run's own: the journal names it, a delete removes it.
  auto c = ParseJournal(Journal(*hs));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->live.size(), 5u);  // web's address and rule, six, down2, late (still adopted)
  EXPECT_EQ(c->live.at("lo 10.2.0.0/16").app, "down2");
  ASSERT_TRUE(hs->DeleteLoopback(kWeb));
  EXPECT_FALSE(host_.lo.contains("10.1.1.0/24"));
}

// Adopted state no app takes over is removed once the grace period is over.
TEST_F(HostStateTest, AdoptedStateGoesAfterTheGracePeriod) {
  {
    auto hs = Open();
    ASSERT_TRUE(AddWeb(*hs));
  }
  auto hs =
      HostState::Open(dir_.string(), host_.Ops(), {}, {{"web"}, std::chrono::milliseconds(50)})
          .value();
  // The adopted mark goes first, the host state and its record right after: both are waited for.
  for (int i = 0; i < 3000 && !(hs->AdoptedApps().empty() && hs->Held().empty()); ++i)  // 30 s
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(hs->AdoptedApps().empty());
  EXPECT_TRUE(host_.lo.empty() && host_.nat.empty());
  EXPECT_TRUE(hs->Held().empty());
}

// An orderly end removes what no app took over, and with nothing held, the journal.
TEST_F(HostStateTest, OrderlyEndRemovesAdoptedState) {
  {
    auto hs = Open();
    ASSERT_TRUE(AddWeb(*hs));
  }
  auto hs =
      HostState::Open(dir_.string(), host_.Ops(), {}, {{"web"}, std::chrono::hours(1)}).value();
  ASSERT_EQ(hs->AdoptedApps(), (std::set<std::string>{"web"}));
  const std::string path = hs->JournalPath();
  hs->Finish();
  EXPECT_TRUE(host_.lo.empty() && host_.nat.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A file that is not a journal is kept aside for a person, not overwritten.
TEST_F(HostStateTest, UnreadableJournalIsKeptAside) {
  std::string path;
  {
    auto hs = Open();
    path = hs->JournalPath();
  }
  std::ofstream(path) << "something else\n";
  ::chmod(path.c_str(), 0600);
  auto hs = Open();
  std::ifstream aside(path + ".unreadable");
  std::stringstream text;
  text << aside.rdbuf();
  EXPECT_EQ(text.str(), "something else\n");
  EXPECT_TRUE(ParseJournal(Journal(*hs)));
}

TEST_F(HostStateTest, WithoutAJournalThisRunIsStillTracked) {
  auto hs = HostState::Open("", host_.Ops()).value();
  EXPECT_TRUE(hs->JournalPath().empty());
  ASSERT_TRUE(AddWeb(*hs));
  EXPECT_EQ(hs->Held().size(), 1u);
  ASSERT_TRUE(hs->DeleteLoopback(kWeb));
  EXPECT_TRUE(host_.lo.empty());
}

TEST_F(HostStateTest, CompactionKeepsTheFileSmall) {
  auto hs = Open();
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(hs->AddLoopback("web", kWeb));
    ASSERT_TRUE(hs->DeleteLoopback(kWeb));
  }
  ASSERT_TRUE(hs->AddLoopback("web", kWeb));
  auto text = Journal(*hs);
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 1100);
  auto c = ParseJournal(text);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->live.size(), 1u);
}

// Standard error, where the logger writes, redirected into a temporary file while it lives.
class StderrLog {
 public:
  StderrLog() {
    logging::Options o;
    o.logtostderr = true;
    logging::Configure(o);
    char path[] = "/tmp/hoststate-log-XXXXXX";
    file_.reset(::mkstemp(path));
    path_ = path;
    saved_.reset(::dup(2));
    ::dup2(file_.get(), 2);
  }
  ~StderrLog() {
    logging::Flush();
    ::dup2(saved_.get(), 2);
    ::unlink(path_.c_str());
  }
  std::string Text() const {
    logging::Flush();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  base::UniqueFd file_, saved_;
  std::string path_;
};

// The journal is trusted input only. A file of the agent's own that names state the agent would
// never have added (a VIP the rules refuse, an address under an operator's label, a rule of
// another form) removes none of it: each entry is reported and left on the host.
class TrustedJournalTest : public HostStateTest {
 protected:
  void SetUp() override {
    HostStateTest::SetUp();
    auto id = CurrentJournalIdentity();
    ASSERT_TRUE(id);
    id_ = *id;
    std::filesystem::create_directory(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  // Where this release keeps its journal; the previous release named it by the inode.
  std::string Current() const { return dir_.string() + "/host-state." + id_.netns; }
  std::string Legacy() const {
    return fmt::format("{}/host-state.net{}", dir_.string(), id_.inode);
  }
  void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  std::string Header() const { return JournalHeader(id_.boot, id_.netns) + "\n"; }
  std::shared_ptr<HostState> OpenChecked() {
    // The VIP rules as the agent applies them: no loopback, multicast, ... ranges.
    return HostState::Open(dir_.string(), host_.Ops(),
                           [](const base::IPPrefix& p) { return CheckVip(p, VipRules{}, {}, {}); })
        .value();
  }
  // The operator's state and the agent's web app, as a crash left them.
  void Populate() {
    host_.lo = {"10.1.1.0/24", "203.0.113.200/32", "::1/128"};
    host_.labels = {{"10.1.1.0/24", "lo:web"}, {"203.0.113.200/32", "lo:op"}};
    host_.nat = {FakeHost::NatText({kWeb.Addr(), kLocal, "tcp", 80, 8080}),
                 FakeHost::NatText({base::ParseIP("203.0.113.200"), kLocal, "tcp", 80, 80}),
                 FakeHost::NatText({kWeb.Addr(), kLocal, "icmp", 1, 1})};
  }
  static std::string Records() {
    return "+ lo ::1/128 name=x\n"
           "+ lo 203.0.113.200/32 name=web\n"
           "+ nat 4 203.0.113.200 192.0.2.10 tcp 80 80 name=op\n"
           "+ nat 4 10.1.1.0 192.0.2.10 icmp 1 1 name=web\n"
           "+ lo 10.1.1.0/24 name=web\n"
           "+ nat 4 10.1.1.0 192.0.2.10 tcp 80 8080 name=web\n";
  }
  // Only web's own address and rule went; the operator's state is all there.
  void ExpectOnlyWebRemoved() {
    EXPECT_EQ(host_.lo, (std::set<std::string>{"203.0.113.200/32", "::1/128"}));
    EXPECT_EQ(host_.nat,
              (std::set<std::string>{
                  FakeHost::NatText({base::ParseIP("203.0.113.200"), kLocal, "tcp", 80, 80}),
                  FakeHost::NatText({kWeb.Addr(), kLocal, "icmp", 1, 1})}));
    EXPECT_EQ(host_.changes,
              (std::vector<std::string>{
                  "del lo 10.1.1.0/24",
                  "D nat " + FakeHost::NatText({kWeb.Addr(), kLocal, "tcp", 80, 8080})}));
  }
  JournalIdentity id_;
};

TEST_F(TrustedJournalTest, EntriesTheAgentWouldNotHaveAddedStay) {
  Populate();
  WriteFile(Current(), Header() + Records());
  StderrLog log;
  auto hs = OpenChecked();
  ExpectOnlyWebRemoved();
  std::string text = log.Text();
  for (const char* why :
       {"loopback address ::1/128 of app \"x\" not removed: VIP ::1/128 refused",
        "loopback address 203.0.113.200/32 of app \"web\" not removed: it carries the label "
        "\"lo:op\", not the agent's \"lo:web\" for app \"web\"; left on the host",
        "NAT rule \"icmp\" 10.1.1.0:\"1\" to 192.0.2.10:\"1\" of app \"web\" not removed: not a "
        "rule of the form the agent writes; left on the host",
        "NAT rule \"tcp\" 203.0.113.200:\"80\" to 192.0.2.10:\"80\" of app \"op\" not removed: the "
        "journal holds no loopback address of the agent's for app \"op\" at 203.0.113.200, which "
        "the host holds"})
    EXPECT_NE(text.find(why), std::string::npos) << why << "\n" << text;
  // Reported once: what was refused is not journalled again.
  auto c = ParseJournal(Journal(*hs));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->live.empty());
  EXPECT_EQ(c->boot, id_.boot);
  EXPECT_EQ(c->netns, id_.netns);
}

// The previous release's file (named by the namespace's inode, version 1) is read once, under
// the same checks, and removed.
TEST_F(TrustedJournalTest, PreviousReleasesJournalIsCleanedUpOnce) {
  Populate();
  WriteFile(Legacy(), std::string(kJournalHeader) + "\n" + Records());
  auto hs = OpenChecked();
  ExpectOnlyWebRemoved();
  EXPECT_FALSE(std::filesystem::exists(Legacy()));
  EXPECT_FALSE(std::filesystem::exists(Legacy() + ".lock"));
  EXPECT_EQ(hs->JournalPath(), Current());
  // One that cannot be read is left where it is.
  hs.reset();
  WriteFile(Legacy(), "something else\n");
  hs = OpenChecked();
  EXPECT_TRUE(std::filesystem::exists(Legacy()));
}

// A file of another boot or namespace, or one others could write or read, is never applied:
// reported and kept under another name, so the next start does not report it again.
TEST_F(TrustedJournalTest, ForeignOrOpenFilesAreNotApplied) {
  struct Case {
    std::string name, header;
    mode_t mode;
    uid_t owner;
    std::string keptAs, message;
  } cases[] = {
      {"another boot", JournalHeader("0b0b0b0b-0000-0000-0000-000000000000", id_.netns) + "\n",
       0600, 0, ".foreign", "belongs to boot 0b0b0b0b-0000-0000-0000-000000000000"},
      {"another namespace", JournalHeader(id_.boot, "cookie-1") + "\n", 0600, 0, ".foreign",
       "and network namespace cookie-1, not to this one"},
      {"world-writable", Header(), 0666, 0, ".untrusted", "has mode 0666"},
      {"readable by group", Header(), 0640, 0, ".untrusted", "has mode 0640"},
      {"another owner", Header(), 0600, 65534, ".untrusted", "belongs to uid 65534"},
  };
  for (const auto& c : cases) {
    host_ = FakeHost{};
    Populate();
    WriteFile(Current(), c.header + Records(), c.mode);
    ASSERT_EQ(::chown(Current().c_str(), c.owner, 0), 0);
    StderrLog log;
    {
      auto hs = OpenChecked();
      EXPECT_TRUE(host_.changes.empty()) << c.name;
      EXPECT_EQ(host_.lo.size(), 3u) << c.name;
      EXPECT_NE(log.Text().find(c.message), std::string::npos) << c.name << "\n" << log.Text();
      EXPECT_TRUE(std::filesystem::exists(Current() + c.keptAs)) << c.name;
      auto own = ParseJournal(Journal(*hs));
      ASSERT_TRUE(own) << c.name;
      EXPECT_TRUE(own->live.empty()) << c.name;
    }
    StderrLog again;
    auto hs = OpenChecked();
    EXPECT_EQ(again.Text().find(c.message), std::string::npos) << c.name;
    std::filesystem::remove(Current() + c.keptAs);
  }
}

// A state directory others may write to (or one that is not the agent's user's) lets anyone
// forge the journal: the agent does not start.
TEST_F(TrustedJournalTest, AnOpenStateDirectoryIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string message;
  } cases[] = {
      {"mode 0777", [](const auto& d) { ::chmod(d.c_str(), 0777); }, "has mode 0777"},
      {"mode 0770", [](const auto& d) { ::chmod(d.c_str(), 0770); }, "has mode 0770"},
      {"another owner", [](const auto& d) { (void)!::chown(d.c_str(), 65534, 65534); },
       "belongs to uid 65534, not to the agent's user"},
      {"a symbolic link",
       [](const auto& d) {
         std::filesystem::remove_all(d);
         std::filesystem::create_directory(d.string() + ".real");
         std::filesystem::create_directory_symlink(d.string() + ".real", d);
       },
       "open " + dir_.string() + ": not a directory"},
  };
  for (const auto& c : cases) {
    Populate();
    c.make(dir_);
    WriteFile(Current(), Header() + Records());
    auto hs = HostState::Open(dir_.string(), host_.Ops());
    ASSERT_FALSE(hs) << c.name;
    EXPECT_NE(hs.error().message().find("Host state journal refused: "), std::string::npos);
    EXPECT_NE(hs.error().message().find(c.message), std::string::npos)
        << c.name << ": " << hs.error().message();
    EXPECT_TRUE(host_.changes.empty()) << c.name;
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(dir_.string() + ".real");
    std::filesystem::create_directory(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
}

}  // namespace
}  // namespace controller
