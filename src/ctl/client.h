#pragma once
// The control API as vipagentctl reaches it: one GET per command over TCP or a Unix socket.
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ctl {

struct Answer {
  long status = 0;
  std::string body;
};

class ApiClient {
 public:
  // `addr` is the agent's listen address ("host:port", ":port", "[v6]:port", "unix:/path")
  // or a URL "http://host:port"; any other scheme is refused.
  static base::Result<ApiClient> Make(const std::string& addr, std::string token);

  // GET path?query; a transport failure says which address could not be reached.
  base::Result<Answer> Get(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& query) const;

  // The base URL requests go to, for messages.
  const std::string& where() const { return where_; }

 private:
  ApiClient() = default;
  std::string unixPath_;  // set for "unix:" addresses
  std::string base_;      // http://host:port
  std::string where_;
  std::string token_;
};

}  // namespace ctl
