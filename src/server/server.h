#pragma once
// The HTTP control API: "/register", "/unregister", "/info" and "/peers" on the agent's listen
// address.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/stop_signal.h"
#include "config/config.h"
#include "controller/monitor/registry.h"
#include "server/access.h"
#include "server/connection.h"
#include "server/request_target.h"
#include "server/response.h"

namespace server {

// How the control API listens and whom it serves.
struct ApiOptions {
  std::string listenAddr;
  // The bearer token the state-changing endpoints ask for; none: they are open.
  std::optional<std::string> token;
  bool tokenForReads = false;
  // The group of a Unix socket.
  std::string group;
  Limits limits;
  // The file the token was read from (agent.api_token_file); read again by ReloadToken.
  std::string tokenFile;
  // /metrics adds the per-kind and per-reason families of every app.
  bool metricsDetail = false;
};

// The options from the agent section; reads the token file once. An empty, blank or unreadable
// file, or one group or other may read or write, is an error (the message never holds the
// token).
base::Result<ApiOptions> ApiOptionsFrom(const config::AgentConfig& agent);

// The token in a file, a trailing line end dropped.
base::Result<std::string> ReadTokenFile(const std::string& path);

// A listen address that cannot be used is tried again this often, and reported again this often.
inline constexpr std::chrono::seconds kListenRetry{1};
inline constexpr std::chrono::seconds kListenRetryReport{60};

class Server {
 public:
  // "host:port"; an empty host means every interface, the empty text every interface, port 80;
  // or "unix:/path".
  std::string ListenAddr;

  Server(std::string listenAddr, controller::AppRegistry& mon);
  Server(ApiOptions options, controller::AppRegistry& mon);

  // Serves until `shutdown` is given and the server has drained: stops listening, closes idle
  // connections and waits for the requests in progress. A listen address that cannot be used
  // is logged and tried again every kListenRetry until it can or `shutdown` is given;
  // WaitListening answers once it listens.
  void Serve(const base::StopSignal& shutdown);

  // At a reload: reads the token file named at start again. A changed token takes effect for
  // the next request ("API token changed" at INFO, never the token); a file that cannot be used
  // keeps the token as it was, with an ERROR.
  void ReloadToken();

  // The bound port once Serve listens (0 on a Unix socket); nothing when listening failed or
  // `limit` passed first.
  // For callers that listen on port 0 (tests) or want to report the port.
  std::optional<std::uint16_t> WaitListening(std::chrono::milliseconds limit) const;

  // A restart in place. Before Serve: serve on this listening socket, bound by the process
  // before the restart for `addr` (when that is still ListenAddr), instead of binding.
  void AdoptListener(int fd, const std::string& addr);
  // Once WaitListening answered: the listening socket's descriptor, -1 without one.
  int ListenerFd() const;
  // The apps registered through /register and not unregistered since, each as its
  // form-encoded query, by name.
  std::map<std::string, std::string> ApiRegistrations() const;
  // A registration the process before the restart took, made again.
  Response Replay(const std::string& query);
  // What /restart calls; false: the restart could not begin. Unset: /restart answers 503.
  void OnRestart(std::function<bool()> fn) { onRestart_ = std::move(fn); }

  // The endpoint handlers, called by the HTTP server with the request's query.
  Response registerHandler(const Query& q);
  Response unregisterHandler(const Query& q);
  Response infoHandler(const Query& q);
  // Every peer's document, as /info answers the first one's, in a JSON array in
  // configuration order (null for a peer the speaker does not know yet).
  Response peersHandler(const Query& q);
  // The published status: every app and peer, or one app with ?name= (404 when unknown);
  // ?state= lists the apps in one state, ?limit=N&after=NAME a page of them in name order.
  // Streamed: a large document never sits whole in memory.
  Response statusHandler(const Query& q);
  // The published status in the Prometheus text format, streamed likewise.
  Response metricsHandler(const Query& q);
  // Maintenance by name (?name=); 404 for an unknown app.
  Response drainHandler(const Query& q, bool drained);
  // Starts a restart in place: 202 once it begins (the answer leaves before the exec).
  Response restartHandler(const Query& q);

 private:
  struct ListenState {
    std::mutex mu;
    std::condition_variable cv;
    bool settled = false;
    std::optional<std::uint16_t> port;
    int fd = -1;
  };
  ApiOptions options_;
  SharedToken token_;  // options_.token, as the HTTP server reads it
  controller::AppRegistry* mon_;
  std::shared_ptr<ListenState> listen_ = std::make_shared<ListenState>();
  int adoptFd_ = -1;
  std::string adoptAddr_;
  std::function<bool()> onRestart_;
  mutable std::mutex registrationsMu_;  // innermost: only for the map below
  std::map<std::string, std::string> registrations_;
  // /status documents being rendered ahead on threads of their own.
  std::shared_ptr<std::atomic<std::size_t>> statusRenderers_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// Builds a Server from the listen address and the monitor manager; does nothing else.
Server NewServer(const std::string& addr, controller::AppRegistry& mon);

}  // namespace server
