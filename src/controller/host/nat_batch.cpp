#include "controller/host/nat_batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/split.h"
#include "controller/host/host_tool.h"
#include "controller/host/nat_rule.h"

namespace controller {

namespace {

// Words that go into the restore file unquoted: anything else could start a new word or
// line there, so such a rule takes the single path, where every word is an argv word.
bool PlainWord(const std::string& w) {
  if (w.empty()) return false;
  for (unsigned char c : w) {
    if (!std::isalnum(c) && c != '.' && c != ':' && c != '-' && c != '_') return false;
  }
  return true;
}

bool Plain(const NatRuleSpec& r) {
  return PlainWord(r.protocol);
}

// A file of our own in the temporary directory, removed when it goes out of scope.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = fmt::format("{}/vipagent-nat-XXXXXX", dir && *dir ? dir : "/tmp");
    fd_ = ::mkstemp(path_.data());
  }
  ~TempFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  base::Result<void> Write(const std::string& text) {
    if (fd_ < 0) return base::Fail("cannot create a file in the temporary directory");
    std::size_t done = 0;
    while (done < text.size()) {
      auto n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0) return base::Fail("cannot write {}", path_);
      done += std::size_t(n);
    }
    return base::Ok();
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

base::Result<void> Restore(const std::string& tool, const std::string& text) {
  TempFile file;
  if (auto w = file.Write(text); !w) return w;
  std::vector<std::string> args = {"--noflush", file.Path()};
  if (auto r = RunTool(tool, args); !r)
    return base::Fail("{}: {}", CommandText(tool, args), r.error());
  return base::Ok();
}

}  // namespace

std::string NatRuleLine(NatOp op, const NatRuleSpec& r) {
  const std::string target = r.vip.Is4() ? fmt::format("{}:{}", r.localAddr.String(), r.dport)
                                         : fmt::format("[{}]:{}", r.localAddr.String(), r.dport);
  return fmt::format("-{} PREROUTING -p {} -d {} --dport {} -j DNAT --to-destination {}",
                     NatOpLetter(op), r.protocol, r.vip.String(), r.lport, target);
}

namespace {

// The family's PREROUTING rules as the tool lists them, one per line.
base::Result<std::set<std::string>> ListedRules(bool v4) {
  const std::string tool = NatTool(v4 ? AddrFamily::IPv4 : AddrFamily::IPv6);
  const std::vector<std::string> args = {"-t", "nat", "-S", "PREROUTING"};
  auto out = RunTool(tool, args, kHostCommandLimit, true);
  if (!out) return base::Fail("{}: {}", CommandText(tool, args), out.error());
  std::set<std::string> lines;
  for (auto& line : base::SplitAll(*out, '\n'))
    if (!line.empty()) lines.insert(std::string(line));
  return lines;
}

}  // namespace

std::optional<std::string> NatRuleShown(const NatRuleSpec& r) {
  if ((r.protocol != "tcp" && r.protocol != "udp") || r.lport == 0 || r.dport == 0)
    return std::nullopt;
  const bool v4 = r.vip.Is4();
  return fmt::format("-A PREROUTING -d {}/{} -p {} -m {} --dport {} -j DNAT --to-destination {}",
                     r.vip.String(), v4 ? 32 : 128, r.protocol, r.protocol, r.lport,
                     v4 ? fmt::format("{}:{}", r.localAddr.String(), r.dport)
                        : fmt::format("[{}]:{}", r.localAddr.String(), r.dport));
}

std::vector<bool> natRulesPresent(const std::vector<NatRuleSpec>& rules) {
  std::vector<bool> out(rules.size(), false);
  std::optional<base::Result<std::set<std::string>>> listed[2];  // read when first needed
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    auto shown = NatRuleShown(r);
    auto& list = listed[r.vip.Is4() ? 0 : 1];
    if (shown && !list) list = ListedRules(r.vip.Is4());
    if (shown && *list) {
      out[i] = (*list)->contains(*shown);
    } else {
      out[i] = bool(natRule(NatOp::Check, r));
    }
  }
  return out;
}

namespace {

// `op` (Append or Delete) for the rules `skip` leaves out, one restore transaction per family; a
// rule the file cannot take (`inFile` false), and every rule of a failed transaction (all or
// nothing: none of its rules was changed), through natRule one by one.
std::vector<base::Result<void>> Transact(NatOp op, const std::vector<NatRuleSpec>& rules,
                                         const std::vector<bool>& skip,
                                         const std::function<bool(const NatRuleSpec&)>& inFile) {
  std::vector<base::Result<void>> out(rules.size(), base::Ok());
  for (bool v4 : {true, false}) {
    std::vector<std::size_t> batch, single;
    std::string text = "*nat\n";
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].vip.Is4() != v4 || skip[i]) continue;
      if (!Plain(rules[i]) || !inFile(rules[i])) {
        single.push_back(i);
        continue;
      }
      batch.push_back(i);
      text += NatRuleLine(op, rules[i]) + "\n";
    }
    text += "COMMIT\n";
    if (!batch.empty() && !Restore(v4 ? "iptables-restore" : "ip6tables-restore", text))
      single.insert(single.end(), batch.begin(), batch.end());
    for (auto i : single) out[i] = natRule(op, rules[i]);
  }
  return out;
}

}  // namespace

std::vector<base::Result<void>> addNatRules(const std::vector<NatRuleSpec>& rules) {
  // Neither a rule on the host already nor a second copy of one given twice is appended.
  auto skip = natRulesPresent(rules);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (auto shown = NatRuleShown(rules[i]); shown && !skip[i] && !seen.insert(*shown).second)
      skip[i] = true;
  // Only a rule whose listed text is known goes into the file, so the next look finds it.
  return Transact(NatOp::Append, rules, skip,
                  [](const NatRuleSpec& r) { return bool(NatRuleShown(r)); });
}

std::vector<base::Result<void>> deleteNatRules(const std::vector<NatRuleSpec>& rules) {
  return Transact(NatOp::Delete, rules, std::vector<bool>(rules.size(), false),
                  [](const NatRuleSpec&) { return true; });
}

}  // namespace controller
