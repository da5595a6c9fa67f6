/*
 * Checks the journal's text format and the file that holds it. The format tests build a text from
 * a header line and record lines, run it through ParseJournal, and look at three results: the live
 * entries, the refused lines and the torn-tail flag. A bad header fails the whole parse, while a
 * bad line after a good header is only listed as refused. The last test takes the same records
 * through JournalFile on disk, where the order is Open, Rewrite with a header, then Append.
 */
#include "controller/host/host_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "controller/host/journal_file.h"

namespace controller {
namespace {

// The prefix has to parse, because the result is dereferenced unchecked; malformed prefixes go
// into the tests as raw record text instead.
HostEntry Lo(const char* app, const char* cidr) {
  return HostEntry::Loopback(app, *base::ParseCIDR(cidr));
}
// Target address and ports are fixed, so entries differ by app, VIP and protocol. The target is
// IPv4 even when the VIP is IPv6.
HostEntry Nat(const char* app, const char* vip, const char* proto = "tcp") {
  return HostEntry::Nat(app, {base::ParseIP(vip), base::ParseIP("192.0.2.10"), proto, 80, 8080});
}

// This is the version 1 header, so the tests built on it also exercise records under the older
// format.
std::string Header() {
  return std::string(kJournalHeader) + "\n";
}

// This release's header names the boot and namespace; the previous release's is still read.
TEST(HostJournal, Headers) {
  // JournalHeader returns the line without its newline, so the text supplies one before the first
  // record.
  auto v2 = ParseJournal(JournalHeader("6f1c-2d9e", "cookie-7") + "\n+ lo 10.1.1.0/24 name=web\n");
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ(v2->version, 2);
  EXPECT_EQ(v2->boot, "6f1c-2d9e");
  EXPECT_EQ(v2->netns, "cookie-7");
  EXPECT_EQ(v2->live.size(), 1u);
  auto v1 = ParseJournal(Header());
  ASSERT_TRUE(v1);
  // Version 1 has nowhere to put a boot value, so it reads back as an empty string rather than as
  // an error.
  EXPECT_EQ(v1->version, 1);
  EXPECT_EQ(v1->boot, "");
  // The version 2 header is strict: both fields, in this order, non-empty, with single spaces and
  // nothing after them. A version 1 header may not carry the fields at all.
  for (const char* bad :
       {"vipagent-host-state 2 boot=a\n", "vipagent-host-state 2 boot= netns=n\n",
        "vipagent-host-state 2 boot=a netns=n x\n", "vipagent-host-state 2 netns=n boot=a\n",
        "vipagent-host-state 2 boot=a/b netns=n\n", "vipagent-host-state 3 boot=a netns=n\n",
        "vipagent-host-state 2  boot=a netns=n\n", "vipagent-host-state 1 boot=a netns=n\n"})
    EXPECT_FALSE(ParseJournal(bad)) << bad;
}

TEST(HostJournal, RecordsReadBack) {
  std::vector<HostEntry> entries = {Lo("web", "10.1.1.0/24"), Lo("odd name\n%", "2001:db8::/64"),
                                    Nat("web", "10.1.1.0"), Nat("v6", "2001:db8::", "u d\xff"),
                                    Lo("", "10.9.9.9/32")};
  std::string text = Header();
  for (const auto& e : entries) text += AddRecord(e);
  text += RemoveRecord(entries[2]);
  auto c = ParseJournal(text);
  ASSERT_TRUE(c) << c.error().message();
  // The streamed refused[0] is evaluated only when the expectation fails, so it is not read from
  // an empty list.
  EXPECT_TRUE(c->refused.empty()) << c->refused[0];
  EXPECT_FALSE(c->tornTail);
  // Five entries added and one removed leave four.
  ASSERT_EQ(c->live.size(), 4u);
  const auto& odd = c->live.at(entries[1].Key());
  EXPECT_EQ(odd.app, "odd name\n%");
  const auto& v6 = c->live.at(entries[3].Key());
  // The family follows the VIP, not the IPv4 target address.
  EXPECT_EQ(v6.family, 6);
  EXPECT_EQ(v6.protocol, "u d\xff");
  EXPECT_EQ(v6.vip.String(), "2001:db8::");
  EXPECT_FALSE(c->live.contains(entries[2].Key()));
  // Space, newline and percent become %20, %0A and %25, with upper-case hex digits; the parser
  // refuses lower-case ones.
  EXPECT_EQ(AddRecord(entries[1]), "+ lo 2001:db8::/64 name=odd%20name%0A%25\n");
  EXPECT_EQ(AddRecord(entries[2]), "+ nat 4 10.1.1.0 192.0.2.10 tcp 80 8080 name=web\n");
}

TEST(HostJournal, HostileLinesRefusedOneByOne) {
  // Also used as a case below, where its second appearance must be refused as a duplicate.
  const std::string good = "+ lo 10.1.1.0/24 name=web";
  struct Case {
    // The reason is a fragment to find in the refusal message, not its full text.
    std::string line, reason;
  } cases[] = {
      {"", "not a record"},
      {"+", "not a record"},
      {"* lo 10.1.1.0/24 name=web", "not a record"},
      {"+ lo 10.1.1.0/24", "name="},
      {"+ lo 10.1.1.0/24 web", "name="},
      {"+ lo 10.1.1.5/24 name=web", "bad prefix"},  // host bits: not canonical
      {"+ lo 10.1.1.0/33 name=web", "bad prefix"},
      {"+ lo 010.1.1.0/24 name=web", "bad prefix"},
      {"+ lo 10.1.1.0/24 extra name=web", "1 field"},
      {"+ lo  10.1.1.0/24 name=web", "1 field"},  // double space
      {"+ lo 10.1.1.0/24 name=w b", "name="},
      {"+ lo 10.1.1.0/24 name=w%2", "short escape"},
      {"+ lo 10.1.1.0/24 name=w%2a", "bad escape"},  // lower case
      {"+ lo 10.1.1.0/24 name=w%41", "needless escape"},
      {"+ lo 10.1.1.0/24 name=w\tb", "not encoded"},
      {"+ nat 4 10.1.1.0 192.0.2.10 tcp 80 name=web", "6 fields"},
      {"+ nat 5 10.1.1.0 192.0.2.10 tcp 80 8080 name=web", "bad family"},
      {"+ nat 6 10.1.1.0 192.0.2.10 tcp 80 8080 name=web", "family 6 with VIP"},
      {"+ nat 4 10.1.1.0 2001:DB8::1 tcp 80 8080 name=web", "bad address"},
      {"+ nat 4 10.1.1.0 192.0.2.10  80 8080 name=web", "empty protocol"},
      {"+ nat 4 10.1.1.0 192.0.2.10 tcp 080 8080 name=web", "bad port"},
      {"+ nat 4 10.1.1.0 192.0.2.10 tcp http 8080 name=web", "bad port"},
      {"+ nat 4 10.1.1.0 192.0.2.10 tcp 80 65536 name=web", "bad port"},
      {"+ nat 4 10.1.1.0 192.0.2.10 tcp 0 8080 name=web", "bad port"},
      {"+ tun 10.1.1.0/24 name=web", "unknown kind"},
      {"- lo 10.2.2.0/24", "not added"},
      {"! add lo 10.2.2.0/24", "marks what was not added"},
      {"! maybe lo 10.1.1.0/24", "unknown mark"},
      {"! delete lo 10.1.1.0/24 name=web", "1 field"},
      {good, "added twice"},
      {std::string(kMaxJournalLine + 1, 'x'), "longer than"},
  };
  // The bad lines sit between two good ones, which shows that parsing goes on after a refusal and
  // keeps what came before.
  std::string text = Header() + good + "\n";
  for (const auto& c : cases) text += c.line + "\n";
  text += "+ lo 10.3.3.0/24 name=after\n";
  auto parsed = ParseJournal(text);
  ASSERT_TRUE(parsed);
  // Must stop the test on a mismatch, since the loop indexes both lists together.
  ASSERT_EQ(parsed->refused.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(parsed->refused[i].find(fmt::format("line {}:", i + 3)), std::string::npos)
        << parsed->refused[i];
    EXPECT_NE(parsed->refused[i].find(cases[i].reason), std::string::npos)
        << cases[i].line << " -> " << parsed->refused[i];
  }
  EXPECT_EQ(parsed->live.size(), 2u);  // the good line and the one after the bad ones
}

// A change that did not complete is marked on its entry; the last mark holds.
TEST(HostJournal, PendingMarks) {
  auto e = Lo("web", "10.1.1.0/24");
  e.pending = HostEntry::Pending::Delete;
  EXPECT_EQ(PendingRecord(e), "! delete lo 10.1.1.0/24\n");
  for (auto [marks, want] :
       {std::pair{"", HostEntry::Pending::None},
        {"! add lo 10.1.1.0/24\n", HostEntry::Pending::Add},
        {"! add lo 10.1.1.0/24\n! delete lo 10.1.1.0/24\n", HostEntry::Pending::Delete},
        {"! delete lo 10.1.1.0/24\n! done lo 10.1.1.0/24\n", HostEntry::Pending::None}}) {
    // The add record does not carry the pending state: e is set to Delete, yet with no marks the
    // entry reads back as None. A "done" mark clears an earlier one.
    auto c = ParseJournal(Header() + AddRecord(e) + marks);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->refused.empty()) << marks;
    ASSERT_EQ(c->live.size(), 1u);
    EXPECT_EQ(c->live.begin()->second.pending, want) << marks;
  }
}

TEST(HostJournal, HeaderRequired) {
  // Even empty text is an error, and so is a last line that lacks its newline.
  for (std::string text :
       {"", "+ lo 10.1.1.0/24 name=web\n", "vipagent-host-state 2\n", "vipagent-host-state 1"}) {
    EXPECT_FALSE(ParseJournal(text)) << text;
  }
}

// A crash while a record is appended leaves the file cut anywhere inside that record: every
// cut reads back as the set before the record or the set after it, never anything else.
TEST(HostJournal, EveryTruncationOfAnAppendReadsBack) {
  auto a = Lo("web", "10.1.1.0/24"), b = Nat("web", "10.1.1.0");
  std::string before = Header() + AddRecord(a) + AddRecord(b);
  // One record grows the set from two entries to three, the other shrinks it to one.
  for (const std::string& rec : {AddRecord(Lo("api", "10.2.0.0/16")), RemoveRecord(b)}) {
    auto old = ParseJournal(before);
    auto after = ParseJournal(before + rec);
    ASSERT_TRUE(old && after);
    for (std::size_t cut = 0; cut <= rec.size(); ++cut) {
      auto c = ParseJournal(before + rec.substr(0, cut));
      ASSERT_TRUE(c) << cut;
      EXPECT_TRUE(c->refused.empty()) << cut << ": " << c->refused[0];
      // The newline completes a record. With only that byte missing, the tail still counts as torn
      // and the old set holds; at cut 0 nothing was appended, so nothing is torn.
      bool whole = cut == rec.size();
      EXPECT_EQ(c->tornTail, cut != 0 && !whole);
      std::vector<std::string> got, want;
      for (auto& [k, e] : c->live) got.push_back(k);
      for (auto& [k, e] : (whole ? after : old)->live) want.push_back(k);
      EXPECT_EQ(got, want) << cut;
    }
  }
}

TEST(JournalFileTest, RewriteAndAppendSurviveReopen) {
  // The process ID keeps concurrent runs apart, and the removal clears leftovers from an earlier
  // run with the same ID.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("journal-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto state = dir / "state";  // created by Open, mode 0700
  std::string path;
  {
    // The enclosing block matters: j must be destroyed at its end to release the hold, or the
    // second Open below would be refused.
    auto j = JournalFile::Open(state.string());
    ASSERT_TRUE(j) << j.error().message();
    // The mask drops the set-ID and sticky bits, leaving just the access bits to compare.
    EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Both opens happen in one process, so the hold must work there too, not just between
    // processes.
    EXPECT_FALSE(JournalFile::Open(state.string()));  // held: a second agent is refused
    auto empty = j->ReadAll();
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    // A new journal reads as empty text, which ParseJournal refuses, so the header has to be
    // written before records are appended.
    ASSERT_TRUE(j->Rewrite(Header()));
    ASSERT_TRUE(j->Append(AddRecord(Lo("web", "10.1.1.0/24"))));
    path = j->Path();
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
  auto j = JournalFile::Open(state.string());
  ASSERT_TRUE(j);
  auto text = j->ReadAll();
  ASSERT_TRUE(text);
  auto c = ParseJournal(*text);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->live.size(), 1u);
  // Called while the journal is still open; both the journal and its lock file must be gone
  // afterwards.
  j->Remove();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace controller
