#include "controller/host/nat_batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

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
  return PlainWord(r.protocol) && PlainWord(r.lport) && PlainWord(r.dport);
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

std::string NatRuleLine(const std::string& op, const NatRuleSpec& r) {
  const std::string target = r.vip.Is4() ? fmt::format("{}:{}", r.localAddr.String(), r.dport)
                                         : fmt::format("[{}]:{}", r.localAddr.String(), r.dport);
  return fmt::format("-{} PREROUTING -p {} -d {} --dport {} -j DNAT --to-destination {}", op,
                     r.protocol, r.vip.String(), r.lport, target);
}

std::vector<base::Result<void>> deleteNatRules(const std::vector<NatRuleSpec>& rules) {
  std::vector<base::Result<void>> out(rules.size(), base::Ok());
  for (bool v4 : {true, false}) {
    std::vector<std::size_t> batch, single;
    std::string text = "*nat\n";
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].vip.Is4() != v4) continue;
      if (!Plain(rules[i])) {
        single.push_back(i);
        continue;
      }
      batch.push_back(i);
      text += NatRuleLine("D", rules[i]) + "\n";
    }
    text += "COMMIT\n";
    // The transaction is all or nothing: after a failure none of its rules was deleted.
    if (!batch.empty() && !Restore(v4 ? "iptables-restore" : "ip6tables-restore", text))
      single.insert(single.end(), batch.begin(), batch.end());
    for (auto i : single) {
      const auto& r = rules[i];
      out[i] = natRule("D", r.vip, r.localAddr, r.protocol, r.lport, r.dport);
    }
  }
  return out;
}

}  // namespace controller
