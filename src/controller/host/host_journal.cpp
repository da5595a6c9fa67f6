/*
 * Writes loopback prefixes and NAT rules as lines of a text journal, and replays such a text into
 * the entries still live. Writers and parser meet in HostEntry::Key: a "+" line inserts under it,
 * a "-" line erases it and a "!" line sets its pending mark, so the order of lines decides the
 * result. ParseJournal checks the header, then passes each complete line to ApplyLine, which
 * splits it at spaces and rebuilds the entry through ParseKey. A refused line is noted and leaves
 * the live entries as they were; only a bad header fails the whole parse.
 */
#include "controller/host/host_journal.h"

#include <charconv>

#include <fmt/format.h>

namespace controller {
namespace {

// The bytes that stand for themselves in an encoded field. Space, newline and "%" are not among
// them, so encoded text can never split a field or a line.
bool Plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not the canonical form
}

// Always returns at least one field, so f[0] exists even for an empty line. Two spaces in a row
// give an empty field between them. The views point into the journal text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t sp = line.find(' ', start);
    out.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) return out;
    start = sp + 1;
  }
}

// An address in exactly its canonical text form.
base::Result<base::IPAddr> CanonicalIP(std::string_view text) {
  base::IPAddr a = base::ParseIP(text);
  if (!a.IsSet() || a.String() != text) return base::Fail("bad address {:?}", text);
  return a;
}

base::Result<std::string> Text(std::string_view field, std::string_view what) {
  auto t = PercentDecode(field);
  if (!t) return base::Fail("bad {}: {}", what, t.error());
  if (t->empty()) return base::Fail("empty {}", what);
  return t;
}

// A port in its canonical text form: 1-65535 in decimal, no sign, no leading zero.
base::Result<std::uint16_t> Port(std::string_view text) {
  unsigned v = 0;
  // Overflow sets ec, and trailing characters leave end short of the text. "080" parses as 80 but
  // prints back as "80", so the comparison refuses it.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535 ||
      std::to_string(v) != text)
    return base::Fail("bad port {:?}", text);
  return std::uint16_t(v);
}

// The key fields after "+" or "-" (kind onwards), without the name.
base::Result<HostEntry> ParseKey(const std::vector<std::string_view>& f, std::size_t end) {
  // Callers pass at least two fields; f[2] and beyond are read only after end is checked. end is
  // one past the last key field: 3 for "+ lo PREFIX name=web", whose fourth field is the name.
  if (f[1] == "lo") {
    if (end != 3) return base::Fail("a loopback record has 1 field after its kind");
    auto p = base::ParseCIDR(f[2]);
    if (!p || p->String() != f[2]) return base::Fail("bad prefix {:?}", f[2]);
    return HostEntry::Loopback({}, *p);
  }
  if (f[1] == "nat") {
    if (end != 8) return base::Fail("a NAT record has 6 fields after its kind");
    if (f[2] != "4" && f[2] != "6") return base::Fail("bad family {:?}", f[2]);
    auto vip = CanonicalIP(f[3]);
    if (!vip) return base::Fail(vip.error());
    // HostEntry::Nat derives the family from the VIP, so a line that disagrees would yield another
    // key than the one it spells.
    if ((f[2] == "4") != vip->Is4()) return base::Fail("family {} with VIP {}", f[2], f[3]);
    auto local = CanonicalIP(f[4]);
    if (!local) return base::Fail(local.error());
    auto proto = Text(f[5], "protocol");
    if (!proto) return base::Fail(proto.error());
    auto lport = Port(f[6]);
    if (!lport) return base::Fail(lport.error());
    auto dport = Port(f[7]);
    if (!dport) return base::Fail(dport.error());
    return HostEntry::Nat({}, {*vip, *local, *proto, *lport, *dport});
  }
  return base::Fail("unknown kind {:?}", f[1]);
}

// "! <add|delete|done> <key>": marks a live entry.
base::Result<void> ApplyPending(std::vector<std::string_view> f, JournalContent& out) {
  HostEntry::Pending p;
  if (f[1] == "add") {
    p = HostEntry::Pending::Add;
  } else if (f[1] == "delete") {
    p = HostEntry::Pending::Delete;
  } else if (f[1] == "done") {
    p = HostEntry::Pending::None;
  } else {
    return base::Fail("unknown mark {:?}", f[1]);
  }
  // For example, "! add lo PREFIX" becomes "! lo PREFIX", with the kind at f[1] and end 3.
  f.erase(f.begin() + 1);  // the key's fields where a "+" record has them
  auto e = ParseKey(f, f.size());
  if (!e) return base::Fail(e.error());
  auto it = out.live.find(e->Key());
  if (it == out.live.end()) return base::Fail("marks what was not added");
  it->second.pending = p;
  return base::Ok();
}

base::Result<void> ApplyLine(std::string_view line, JournalContent& out) {
  if (line.size() > kMaxJournalLine) return base::Fail("longer than {} bytes", kMaxJournalLine);
  auto f = Fields(line);
  // A "!" line with fewer than four fields falls through and is refused below as not a record.
  if (f.size() >= 4 && f[0] == "!") return ApplyPending(std::move(f), out);
  if (f.size() < 3 || (f[0] != "+" && f[0] != "-")) return base::Fail("not a record");
  bool add = f[0] == "+";
  std::size_t end = f.size();
  std::string app;
  if (add) {
    if (!f.back().starts_with("name=")) return base::Fail("an added record ends with name=");
    auto name = PercentDecode(f.back().substr(5));
    if (!name) return base::Fail("bad name: {}", name.error());
    app = std::move(*name);
    --end;
  }
  auto e = ParseKey(f, end);
  if (!e) return base::Fail(e.error());
  e->app = std::move(app);
  // Taken before the entry is moved into the map.
  std::string key = e->Key();
  if (add) {
    // emplace never overwrites: on a duplicate the first entry keeps its app and pending mark.
    // Adding again after a "-" line is fine.
    if (!out.live.emplace(key, std::move(*e)).second) return base::Fail("added twice");
  } else if (out.live.erase(key) == 0) {
    return base::Fail("removes what was not added");
  }
  return base::Ok();
}

}  // namespace

HostEntry HostEntry::Loopback(std::string app, const base::IPPrefix& prefix) {
  HostEntry e;
  e.kind = Kind::Loopback;
  e.app = std::move(app);
  e.prefix = prefix;
  return e;
}

HostEntry HostEntry::Nat(std::string app, const NatRuleSpec& rule) {
  HostEntry e;
  e.kind = Kind::Nat;
  e.app = std::move(app);
  e.family = rule.vip.Is4() ? 4 : 6;
  e.vip = rule.vip;
  e.local = rule.localAddr;
  e.protocol = rule.protocol;
  e.lport = rule.lport;
  e.dport = rule.dport;
  return e;
}

NatRuleSpec HostEntry::Rule() const {
  return {vip, local, protocol, lport, dport};
}

// The entry's identity, without app or pending mark, so "-" and "!" lines need no name and two
// apps cannot both hold the same entry. The protocol is encoded because a space in it would shift
// the fields after it.
std::string HostEntry::Key() const {
  if (kind == Kind::Loopback) return fmt::format("lo {}", prefix.String());
  return fmt::format("nat {} {} {} {} {} {}", family, vip.String(), local.String(),
                     PercentEncode(protocol), lport, dport);
}

std::string AddRecord(const HostEntry& e) {
  return fmt::format("+ {} name={}\n", e.Key(), PercentEncode(e.app));
}

std::string RemoveRecord(const HostEntry& e) {
  return fmt::format("- {}\n", e.Key());
}

std::string_view PendingName(HostEntry::Pending p) {
  switch (p) {
    case HostEntry::Pending::Add:
      return "add";
    case HostEntry::Pending::Delete:
      return "delete";
    case HostEntry::Pending::None:
      return "done";
  }
  // Reached only by a value that matches no case above.
  return "done";
}

// Writes the mark the entry holds now, so pending must be set before the call.
std::string PendingRecord(const HostEntry& e) {
  return fmt::format("! {} {}\n", PendingName(e.pending), e.Key());
}

std::string PercentEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Plain(c)) {
      out.push_back(char(c));
    } else {
      // Two upper-case digits, the only form HexDigit takes: a space becomes %20, a slash %2F.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Accepts only what PercentEncode produces, so each string has one encoded form: "%41" is refused
// because "A" needs no escape.
base::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != '%') {
      if (!Plain(c)) return base::Fail("byte 0x{:02X} not encoded", c);
      out.push_back(char(c));
      continue;
    }
    // Both digits must be present: "%2" has size 2 and fails at i = 0, while "%20" has size 3 and
    // passes.
    if (i + 2 >= s.size()) return base::Fail("short escape");
    int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail("bad escape");
    unsigned char v = static_cast<unsigned char>(hi * 16 + lo);
    if (Plain(v)) return base::Fail("needless escape");
    out.push_back(char(v));
    i += 2;
  }
  return out;
}

// Has no line end of its own, though ParseJournal requires one after the header. The names go in
// unencoded, and ReadHeader accepts them only if non-empty and made of plain bytes.
std::string JournalHeader(std::string_view boot, std::string_view netns) {
  return fmt::format("vipagent-host-state 2 boot={} netns={}", boot, netns);
}

namespace {

bool Word(std::string_view w) {
  if (w.empty()) return false;
  for (unsigned char c : w)
    if (!Plain(c)) return false;
  return true;
}

// Either header; fills the version and, for version 2, the names.
bool ReadHeader(std::string_view line, JournalContent& out) {
  // This form carries no names, so version, boot and netns keep their initial values.
  if (line == kJournalHeader) return true;
  auto f = Fields(line);
  if (f.size() != 4 || f[0] != "vipagent-host-state" || f[1] != "2" || !f[2].starts_with("boot=") ||
      !f[3].starts_with("netns="))
    return false;
  auto boot = f[2].substr(5), netns = f[3].substr(6);
  if (!Word(boot) || !Word(netns)) return false;
  out.version = 2;
  out.boot = std::string(boot);
  out.netns = std::string(netns);
  return true;
}

}  // namespace

base::Result<JournalContent> ParseJournal(std::string_view text) {
  JournalContent out;
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos || nl > kMaxJournalLine || !ReadHeader(text.substr(0, nl), out))
    return base::Fail("not a host state journal (no \"vipagent-host-state\" header)");
  std::size_t pos = nl + 1;
  for (std::size_t lineNo = 2; pos < text.size(); ++lineNo) {
    nl = text.find('\n', pos);
    // The tail is not applied even if it would parse: a port 8080 cut to 80 would name another
    // rule.
    if (nl == std::string_view::npos) {
      out.tornTail = true;  // cut short by a crash while it was written
      break;
    }
    // Replay goes on after a refused line, so a refused "+" can cause later "-" and "!" lines for
    // its key to be refused too.
    if (auto r = ApplyLine(text.substr(pos, nl - pos), out); !r)
      out.refused.push_back(fmt::format("line {}: {}", lineNo, r.error()));
    pos = nl + 1;
  }
  return out;
}

}  // namespace controller
