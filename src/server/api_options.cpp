#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/errno_text.h"
#include "server/server.h"

namespace server {

base::Result<std::string> ReadTokenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot read {}: {}", path, base::ErrnoText(errno));
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail("cannot read {}: {}", path, base::ErrnoText(errno));
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return base::Fail("{} holds no token", path);
  return token;
}

base::Result<ApiOptions> ApiOptionsFrom(const config::AgentConfig& agent) {
  ApiOptions o;
  o.listenAddr = agent.ListenAddr;
  o.tokenForReads = agent.ApiTokenForReads;
  o.group = agent.ApiGroup;
  o.limits.maxConnections = static_cast<std::size_t>(agent.ApiMaxConnections);
  if (!agent.ApiTokenFile.empty()) {
    auto token = ReadTokenFile(agent.ApiTokenFile);
    if (!token) return base::Fail("agent.api_token_file: {}", token.error());
    o.token = std::move(*token);
  } else if (agent.ApiTokenForReads) {
    return base::Fail("agent.api_token_for_reads is set but agent.api_token_file is not");
  }
  return o;
}

}  // namespace server
