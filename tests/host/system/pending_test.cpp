// Changes that did not complete, against the real ip and iptables in a private network
// namespace: an iptables that fails leaves its delete and its add marked pending in the
// journal, and the next start, with the real one, finishes the delete (never adopting that
// rule) and forgets the add the host does not show.
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "controller/host/host_state.h"

namespace controller {
namespace {

std::string Sh(const std::string& cmd) {
  auto out = base::RunCommand({"bash", {"-c", cmd}, true, std::chrono::milliseconds(10000)});
  EXPECT_TRUE(out) << cmd << ": " << (out ? "" : out.error().message());
  return out ? *out : "";
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Pending, AFailingIptablesLeavesPendingChangesTheNextStartFinishes) {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) needs root";
  Sh("ip link set lo up");
  const auto tag = std::to_string(::getpid());
  auto dir = std::filesystem::temp_directory_path() / ("vap-pending-" + tag);
  auto tools = std::filesystem::temp_directory_path() / ("vap-pending-tools-" + tag);
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(tools);
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(tools);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  const auto web = *base::ParseCIDR("10.8.0.1/32"), api = *base::ParseCIDR("10.8.0.2/32");
  const auto local = base::ParseIP("127.0.0.1");
  const NatRuleSpec webRule{web.Addr(), local, "tcp", 80, 8080},
      apiRule{api.Addr(), local, "tcp", 81, 8081};
  std::string path;
  {
    auto host = HostState::Open(dir.string(), RealHostOps()).value();
    path = host->JournalPath();
    ASSERT_TRUE(host->AddLoopback("web", web));
    ASSERT_TRUE(host->NatRule(NatOp::Append, webRule));
    ASSERT_TRUE(host->AddLoopback("api", api));
    // From now on iptables fails as a tool in trouble does, changing nothing.
    for (const char* tool : {"iptables", "iptables-restore"}) {
      auto file = tools / tool;
      std::ofstream(file) << "#!/bin/sh\nexit 4\n";
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    ::setenv("PATH", (tools.string() + ":" + oldPath).c_str(), 1);
    EXPECT_FALSE(host->NatRule(NatOp::Delete, webRule));
    EXPECT_FALSE(host->AddNatRules({apiRule})[0]);
    ::setenv("PATH", oldPath.c_str(), 1);
  }  // ends without removing anything, as a crash would
  const std::string journal = Read(path);
  EXPECT_NE(journal.find("! delete nat 4 10.8.0.1 127.0.0.1 tcp 80 8080\n"), std::string::npos)
      << journal;
  EXPECT_NE(journal.find("! add nat 4 10.8.0.2 127.0.0.1 tcp 81 8081\n"), std::string::npos)
      << journal;
  ASSERT_NE(Sh("iptables -t nat -S PREROUTING").find("-d 10.8.0.1/32"), std::string::npos);

  // web and api are configured again: web keeps its address, its rule's delete is finished.
  auto host = HostState::Open(dir.string(), RealHostOps(), {}, {{"web", "api"}}).value();
  EXPECT_EQ(Sh("iptables -t nat -S PREROUTING").find("-j DNAT"), std::string::npos);
  EXPECT_NE(Sh("ip -o address show dev lo").find("10.8.0.1/32"), std::string::npos);
  auto content = ParseJournal(Read(path));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->live.size(), 2u);  // the two addresses, adopted
  for (const auto& [key, e] : content->live) {
    EXPECT_EQ(e.kind, HostEntry::Kind::Loopback) << key;
    EXPECT_EQ(e.pending, HostEntry::Pending::None) << key;
  }
  EXPECT_EQ(host->AdoptedApps(), (std::set<std::string>{"web", "api"}));
  std::filesystem::remove_all(tools);
}

}  // namespace
}  // namespace controller
