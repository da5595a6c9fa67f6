#pragma once
// The journal of host state the agent added: loopback addresses and NAT rules, one text line
// per record, so that a later run can remove what a crashed run left behind.
//
// File form (every line ends with a newline; fields are separated by single spaces):
//   vipagent-host-state 2 boot=<boot id> netns=<namespace id>
//   + lo <prefix> name=<app>
//   + nat <4|6> <vip> <local> <protocol> <lport> <dport> name=<app>
//   - lo <prefix>
//   - nat <4|6> <vip> <local> <protocol> <lport> <dport>
//   ! <add|delete|done> lo <prefix>                                (and the same for nat)
// "+" is written (and synced) before the state is added, "-" after it is deleted. "!" marks an
// entry whose add or delete did not complete (a tool that failed or hung): it may be on the
// host or not, and the next start deals with it ("done": a later change completed). A reader
// of the release before refuses the "!" lines one by one and keeps the entry live, which it
// removes at start: what the mark asks for. The family
// field names the tool the rule belongs to (4: iptables, 6: ip6tables); ports are 1-65535 in
// decimal. Texts from outside
// (app name, protocol) are percent-encoded: every byte other than A-Z a-z 0-9 . _ -
// becomes %XX (upper-case hex). Addresses and prefixes are in their canonical text form.
//
// The header names the boot and the network namespace the state belongs to, so that a file
// from another boot or namespace is never applied to this one. The previous release wrote
// "vipagent-host-state 1" with no names; such a file is still read (an upgrade cleans it up
// once).
//
// A crash can cut only the last line short: an unterminated last line is dropped as a record
// that never was. Every other line that does not read back exactly is refused and reported.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "controller/host/nat_rule.h"

namespace controller {

struct HostEntry {
  enum class Kind { Loopback, Nat };
  Kind kind = Kind::Loopback;
  std::string app;
  base::IPPrefix prefix;  // Loopback: the normalised VIP prefix bound on lo
  int family = 4;         // Nat: 4 (iptables) or 6 (ip6tables), the VIP's family
  base::IPAddr vip;       // Nat: the VIP's network address
  base::IPAddr local;     // Nat: the DNAT target address
  std::string protocol;   // Nat: the rule's protocol and ports
  std::uint16_t lport = 0, dport = 0;
  // The entry's last change did not complete.
  enum class Pending { None, Add, Delete };
  Pending pending = Pending::None;

  static HostEntry Loopback(std::string app, const base::IPPrefix& prefix);
  static HostEntry Nat(std::string app, const NatRuleSpec& rule);
  NatRuleSpec Rule() const;  // Nat: the rule it stands for
  // What identifies the state on the host: the record without its app name.
  std::string Key() const;
};

// The header of the previous release's journal.
inline constexpr std::string_view kJournalHeader = "vipagent-host-state 1";
// The header this release writes. `boot` and `netns` are words of A-Z a-z 0-9 . _ - only.
std::string JournalHeader(std::string_view boot, std::string_view netns);
// Lines longer than this are refused; the journal's own lines stay far below it.
inline constexpr std::size_t kMaxJournalLine = 4096;

std::string AddRecord(const HostEntry& e);      // "+ ...\n"
std::string RemoveRecord(const HostEntry& e);   // "- ...\n"
std::string PendingRecord(const HostEntry& e);  // "! add|delete|done ...\n", of e.pending
// "add", "delete" or "done" (none).
std::string_view PendingName(HostEntry::Pending p);

struct JournalContent {
  int version = 1;   // of the header
  std::string boot;  // version 2: the boot and the network namespace the file belongs to
  std::string netns;
  std::map<std::string, HostEntry> live;  // by Key(), the entries added and not removed
  std::vector<std::string> refused;       // "line N: reason" for every line not taken
  bool tornTail = false;                  // the last line had no newline and was dropped
};

// Reads a whole journal. Fails only when the header is missing or wrong (the file is not a
// journal this agent can read); each bad line after it is refused on its own.
base::Result<JournalContent> ParseJournal(std::string_view text);

std::string PercentEncode(std::string_view s);
// Strict inverse of PercentEncode: refuses bytes it would have encoded, bad or lower-case
// escapes and escapes of bytes it would not have encoded.
base::Result<std::string> PercentDecode(std::string_view s);

}  // namespace controller
