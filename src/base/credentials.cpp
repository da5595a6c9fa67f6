/*
 * Turns a user and an optional group, each a name or a decimal id, into the ids and supplementary
 * groups for a child process. The name is looked up first, and the text is tried as a number only
 * when that finds nothing.
 */
#include "base/credentials.h"

#include <grp.h>
#include <pwd.h>

#include <charconv>
#include <vector>

namespace base {
namespace {

template <class Id>
bool Numeric(const std::string& s, Id& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<Credentials> LookUpCredentials(const std::string& user, const std::string& groupName) {
  Credentials c;
  std::vector<char> buf(16384);
  passwd pw{}, *pwp = nullptr;
  ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &pwp);
  if (!pwp) {
    uid_t uid = 0;
    if (!Numeric(user, uid)) return Fail("unknown user {:?}", user);
    ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp);
    if (!pwp) return Fail("unknown user {:?}", user);
  }
  c.uid = pwp->pw_uid;
  c.gid = pwp->pw_gid;
  // Copied out because pw_name points into buf, which the group lookup below reuses.
  std::string name = pwp->pw_name;
  if (!groupName.empty()) {
    group gr{}, *grp = nullptr;
    ::getgrnam_r(groupName.c_str(), &gr, buf.data(), buf.size(), &grp);
    gid_t gid = 0;
    if (grp) {
      c.gid = grp->gr_gid;
    } else if (Numeric(groupName, gid)) {
      // A numeric group needs no database entry, while a numeric user does.
      c.gid = gid;
    } else {
      return Fail("unknown group {:?}", groupName);
    }
  }
  int n = 64;
  for (int tries = 0; tries < 4; ++tries) {
    c.groups.resize(std::size_t(n));
    int want = n;
    if (::getgrouplist(name.c_str(), c.gid, c.groups.data(), &want) >= 0) {
      c.groups.resize(std::size_t(want));
      return c;
    }
    // glibc puts the needed count in want; failing that, the size grows 64, 256, 1024, 4096.
    n = want > n ? want : n * 4;
  }
  return Fail("too many groups for user {:?}", user);
}

}  // namespace base
