#include "fake_consul.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include <fmt/format.h>

namespace fakeconsul {
namespace {

using nlohmann::json;

// Waits at most `ms` for `fd` to become readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

FakeConsul::FakeConsul() {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) throw std::runtime_error("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener_.get(), 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof sa;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeConsul::~FakeConsul() {
  stop_.Give();
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

std::string FakeConsul::addr() const {
  return fmt::format("http://127.0.0.1:{}/v1", port_);
}

void FakeConsul::set(const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(a);
}

void FakeConsul::clear(const std::string& path) {
  std::lock_guard lock(mu_);
  answers_.erase(path);
}

std::vector<std::string> FakeConsul::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void FakeConsul::clearTargets() {
  std::lock_guard lock(mu_);
  targets_.clear();
}

void FakeConsul::acceptLoop() {
  while (!stop_.Given()) {
    if (!readable(listener_.get(), 20)) continue;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
  }
}

Answer FakeConsul::answerFor(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::lock_guard lock(mu_);
  targets_.push_back(target);
  if (auto it = answers_.find(path); it != answers_.end()) return it->second;
  // What a real agent answers for a node or service it does not know.
  if (path.starts_with("/v1/catalog/node/")) return {200, "null"};
  if (path == "/v1/agent/checks") return {200, "{}"};
  if (path.starts_with("/v1/health/checks/")) return {200, "[]"};
  return {404, "404 page not found\n"};
}

void FakeConsul::serve(base::UniqueFd conn) {
  std::string req;
  char buf[4096];
  // Bounded: a client that never finishes its request is dropped after a few seconds.
  for (int i = 0; i < 100 && req.find("\r\n\r\n") == std::string::npos; ++i) {
    if (stop_.Given() || !readable(conn.get(), 50)) continue;
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
  auto sp1 = req.find(' ');
  auto sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return;
  if (req.substr(0, sp1) != "GET") return;
  Answer a = answerFor(req.substr(sp1 + 1, sp2 - sp1 - 1));
  if (a.delay.count() > 0 && stop_.WaitFor(a.delay)) return;
  writeAll(conn.get(), fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\n"
                                   "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                   a.status, a.body.size(), a.body));
}

std::string catalogJson(const std::string& node, const std::vector<Service>& services) {
  json svcs = json::object();
  for (const auto& s : services) {
    svcs[s.id] = {{"ID", s.id},
                  {"Service", s.name},
                  {"Tags", s.tags},
                  {"Address", ""},
                  {"Meta", json::object()},
                  {"Port", 8080},
                  {"Weights", {{"Passing", 1}, {"Warning", 1}}},
                  {"EnableTagOverride", false},
                  {"CreateIndex", 12},
                  {"ModifyIndex", 12}};
  }
  json doc = {{"Node",
               {{"ID", "40e4a748-2192-161a-0510-9bf59fe950b5"},
                {"Node", node},
                {"Address", "10.0.0.5"},
                {"Datacenter", "dc1"},
                {"TaggedAddresses", {{"lan", "10.0.0.5"}}},
                {"Meta", {{"consul-network-segment", ""}}}}},
              {"Services", svcs}};
  return doc.dump();
}

namespace {
json checkJson(const Check& c) {
  return {{"Node", c.node},
          {"CheckID", c.checkId.empty() ? "service:" + c.service : c.checkId},
          {"Name", "Service '" + c.service + "' check"},
          {"Status", c.status},
          {"Notes", ""},
          {"Output", "HTTP GET http://localhost:8080/health: 200 OK"},
          {"ServiceID", c.service},
          {"ServiceName", c.service},
          {"ServiceTags", {"enable_beacon"}},
          {"Type", "http"},
          {"Definition", json::object()},
          {"CreateIndex", 20},
          {"ModifyIndex", 21}};
}
}  // namespace

std::string agentChecksJson(const std::vector<Check>& checks) {
  json doc = json::object();
  int i = 0;
  for (const auto& c : checks) {
    std::string id = c.checkId.empty() ? fmt::format("service:{}:{}", c.service, ++i) : c.checkId;
    json j = checkJson(c);
    j["CheckID"] = id;
    doc[id] = j;
  }
  return doc.dump();
}

std::string healthChecksJson(const std::vector<Check>& checks) {
  json doc = json::array();
  for (const auto& c : checks) doc.push_back(checkJson(c));
  return doc.dump();
}

}  // namespace fakeconsul
