#pragma once
// The user and groups a child process runs as.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The user's uid, primary gid and supplementary groups from the user database; a `group`
// given replaces the primary gid. Names or decimal ids. Fails naming what was not found.
Result<Credentials> LookUpCredentials(const std::string& user, const std::string& groupName);

}  // namespace base
