#pragma once
// The environment of exec monitors run as an unprivileged user: nothing of the agent's own
// (its Consul token, HOME=/root) unless the operator names it.
#include <string>
#include <vector>

#include "base/error.h"

namespace controller {

// The search path an unprivileged check gets.
inline constexpr const char* kExecPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// PATH (kExecPath), LANG (the agent's, when set), the user's HOME, USER and LOGNAME from the
// user database (`user` a name or a decimal id), then each variable of `pass` the agent has,
// with the agent's value (one that is also among the first five replaces it). Fails when the
// user database knows no such user.
base::Result<std::vector<std::string>> CleanExecEnvironment(const std::string& user,
                                                            const std::vector<std::string>& pass);

}  // namespace controller
