#pragma once
// The HTTP control API: "/register", "/unregister", "/info" and "/peers" on the agent's listen
// address.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/stop_signal.h"
#include "controller/monitor/registry.h"
#include "server/request_target.h"
#include "server/response.h"

namespace server {

class Server {
 public:
  // "host:port"; an empty host means every interface, the empty text every interface, port 80.
  std::string ListenAddr;

  Server(std::string listenAddr, controller::AppRegistry& mon);

  // Serves until `shutdown` is given and the server has drained: stops listening, closes idle
  // connections and waits for the requests in progress. A listen address that cannot be used
  // is logged and Serve still returns only after `shutdown`.
  void Serve(const base::StopSignal& shutdown);

  // The bound port once Serve listens; nothing when listening failed or `limit` passed first.
  // For callers that listen on port 0 (tests) or want to report the port.
  std::optional<std::uint16_t> WaitListening(std::chrono::milliseconds limit) const;

  // The endpoint handlers, called by the HTTP server with the request's query.
  Response registerHandler(const Query& q);
  Response unregisterHandler(const Query& q);
  Response infoHandler(const Query& q);
  // Every peer's document, as /info answers the first one's, in a JSON array in
  // configuration order (null for a peer the speaker does not know yet).
  Response peersHandler(const Query& q);

 private:
  struct ListenState {
    std::mutex mu;
    std::condition_variable cv;
    bool settled = false;
    std::optional<std::uint16_t> port;
  };
  controller::AppRegistry* mon_;
  std::shared_ptr<ListenState> listen_ = std::make_shared<ListenState>();
};

// Builds a Server from the listen address and the monitor manager; does nothing else.
Server NewServer(const std::string& addr, controller::AppRegistry& mon);

}  // namespace server
