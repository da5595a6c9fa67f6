#include "controller/probes/exec_environment.h"

#include <pwd.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace controller {

base::Result<std::vector<std::string>> CleanExecEnvironment(const std::string& user,
                                                            const std::vector<std::string>& pass) {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (!found) {
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
    if (!user.empty() && ec == std::errc() && end == user.data() + user.size())
      ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  }
  if (!found) return base::Fail("unknown user {:?}", user);

  std::vector<std::pair<std::string, std::string>> vars = {
      {"PATH", kExecPath},
      {"HOME", found->pw_dir ? found->pw_dir : "/"},
      {"USER", found->pw_name},
      {"LOGNAME", found->pw_name},
  };
  if (const char* lang = std::getenv("LANG")) vars.emplace_back("LANG", lang);
  for (const auto& name : pass) {
    const char* value = std::getenv(name.c_str());
    if (!value) continue;
    bool replaced = false;
    for (auto& [n, v] : vars)
      if (n == name) {
        v = value;
        replaced = true;
      }
    if (!replaced) vars.emplace_back(name, value);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [n, v] : vars) out.push_back(fmt::format("{}={}", n, v));
  return out;
}

}  // namespace controller
