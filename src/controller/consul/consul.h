#pragma once
// The agent's read-only client of a Consul agent's HTTP API: the node's tagged services as
// apps, and a service's health on this node.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "controller/app/app.h"
#include "controller/probes/check_result.h"

namespace controller {

struct HttpResponse {
  long status = 0;
  std::string body;
};

class Clienter {
 public:
  virtual ~Clienter() = default;
  // GET with the client's overall time-out; fails on transport errors only.
  virtual base::Result<HttpResponse> Get(const std::string& url) = 0;
  // From now on every request in progress or to come fails at once (shutdown).
  virtual void Cancel() {}
};

// What the client sends beside the request, from the environment as Consul's CLI reads it:
// CONSUL_HTTP_TOKEN (or the file named by CONSUL_HTTP_TOKEN_FILE) as X-Consul-Token,
// CONSUL_CACERT / CONSUL_CAPATH to trust, CONSUL_CLIENT_CERT with CONSUL_CLIENT_KEY to show,
// CONSUL_TLS_SERVER_NAME to expect (and send as SNI) instead of the URL's host.
struct ConsulSettings {
  std::string token;  // never logged
  std::string caFile, caPath, clientCert, clientKey, serverName;
};
base::Result<ConsulSettings> ConsulSettingsFromEnv();

// libcurl, one easy handle per request, so any thread may call it at once. Settings that
// failed to load make every request fail with their error.
std::unique_ptr<Clienter> NewHttpClient(std::chrono::milliseconds timeout);
std::unique_ptr<Clienter> NewHttpClient(std::chrono::milliseconds timeout,
                                        base::Result<ConsulSettings> settings);

class ConsulMon {
 public:
  ConsulMon(std::string addr, std::string node, std::unique_ptr<Clienter> client);
  base::Result<std::vector<AppPtr>> queryServices();
  base::Result<CheckResult> healthCheck(const std::string& service);
  base::Result<CheckResult> healthCheckLocal(const std::string& service);
  base::Result<CheckResult> healthCheckRemote(const std::string& service);

  // Aborts the request in progress and every later one (shutdown).
  void cancel() { client_->Cancel(); }

  const std::string& addr() const { return addr_; }
  const std::string& node() const { return node_; }

 private:
  std::string addr_;
  std::string node_;
  std::unique_ptr<Clienter> client_;
};

// "%s env variable not set" with CONSUL_NODE when it is unset or empty.
base::Result<std::unique_ptr<ConsulMon>> NewConsulMon(const std::string& addr);

}  // namespace controller
