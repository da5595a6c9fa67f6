#pragma once
// The agent's read-only client of a Consul agent's HTTP API: the node's tagged services as
// apps, and a service's health on this node.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "controller/app/app.h"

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
};

// libcurl, one easy handle per request, so any thread may call it at once.
std::unique_ptr<Clienter> NewHttpClient(std::chrono::milliseconds timeout);

class ConsulMon {
 public:
  ConsulMon(std::string addr, std::string node, std::unique_ptr<Clienter> client);
  base::Result<std::vector<AppPtr>> queryServices();
  base::Result<bool> healthCheck(const std::string& service);
  base::Result<bool> healthCheckLocal(const std::string& service);
  base::Result<bool> healthCheckRemote(const std::string& service);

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
