#pragma once
// A small stand-in for a Consul agent's HTTP API on 127.0.0.1 with an ephemeral port. It
// answers GETs from a table of paths, with the default answers a real agent gives for
// unknown names, and records every request target as it arrived.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/stop_signal.h"

namespace fakeconsul {

struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is written
};

// Files for serving https; with clientCa set, a client must show a certificate it signed.
struct Tls {
  std::string cert, key, clientCa;
};

class FakeConsul {
 public:
  explicit FakeConsul(std::optional<Tls> tls = std::nullopt);
  ~FakeConsul();
  FakeConsul(const FakeConsul&) = delete;
  FakeConsul& operator=(const FakeConsul&) = delete;

  // "http://127.0.0.1:PORT/v1" (https with TLS)
  std::string addr() const;
  // Requests without "X-Consul-Token: TOKEN" are answered 403 "ACL not found", as an agent
  // with ACLs on answers them.
  void requireToken(std::string token);
  // The X-Consul-Token values that arrived, "" for a request without one.
  std::vector<std::string> tokens() const;
  int port() const { return port_; }

  // `path` is the raw path without the query, e.g. "/v1/catalog/node/host1".
  void set(const std::string& path, Answer a);
  void clear(const std::string& path);
  // Raw request targets (path and query) in arrival order.
  std::vector<std::string> targets() const;
  void clearTargets();

 private:
  void acceptLoop();
  void serve(base::UniqueFd conn);
  Answer answerFor(const std::string& target, const std::string& token);

  struct TlsContext;
  std::shared_ptr<TlsContext> tls_;
  std::optional<std::string> requiredToken_;
  std::vector<std::string> tokens_;
  base::UniqueFd listener_;
  int port_ = 0;
  base::StopSignal stop_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> targets_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// The real API's JSON shapes, with the members the agent ignores filled in too.
struct Service {
  std::string id;
  std::string name;
  std::vector<std::string> tags;
};
std::string catalogJson(const std::string& node, const std::vector<Service>& services);

struct Check {
  Check(std::string n, std::string s, std::string st, std::string id = "")
      : node(std::move(n)), service(std::move(s)), status(std::move(st)), checkId(std::move(id)) {}
  std::string node;
  std::string service;
  std::string status;
  std::string checkId;
};
// /v1/agent/checks: an object from check ID to check.
std::string agentChecksJson(const std::vector<Check>& checks);
// /v1/health/checks/NAME: an array of checks.
std::string healthChecksJson(const std::vector<Check>& checks);

}  // namespace fakeconsul
