#include <algorithm>
#include <cctype>

#include "base/secret_file.h"
#include "server/server.h"

namespace server {

base::Result<std::string> ReadTokenFile(const std::string& path) {
  auto token = base::ReadPrivateSecretFile(path);
  if (!token) return token;
  if (token->empty()) return base::Fail("{} holds no token", path);
  // Every request would be refused: no Authorization header carries white space alone.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  if (std::all_of(token->begin(), token->end(), space))
    return base::Fail("{} holds only white space, no token", path);
  // A request's credential is read without the white space around it, so a token kept with
  // its own would never match: it is trimmed the same way.
  auto first = std::find_if_not(token->begin(), token->end(), space);
  auto last = std::find_if_not(token->rbegin(), token->rend(), space).base();
  return std::string(first, last);
}

base::Result<ApiOptions> ApiOptionsFrom(const config::AgentConfig& agent) {
  ApiOptions o;
  o.listenAddr = agent.ListenAddr;
  o.tokenForReads = agent.ApiTokenForReads;
  o.group = agent.ApiGroup;
  o.limits.maxConnections = static_cast<std::size_t>(agent.ApiMaxConnections);
  o.tokenFile = agent.ApiTokenFile;
  o.metricsDetail = agent.MetricsDetail;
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
