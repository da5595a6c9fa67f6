/*
 * Answers the control API: it opens the listener, hands each request's endpoint and query to a
 * handler, and turns what the app registry returns into a Response. Serve blocks until shutdown,
 * and its lambda is where endpoints meet handlers. Accepted registrations are also kept as query
 * text under registrationsMu_, so ApiRegistrations can hand them out and Replay can run them
 * again. What Serve learns of its listener goes into the state behind listen_, which WaitListening
 * and ListenerFd read under its mutex. AdoptListener has to come before Serve, which uses the
 * stored descriptor once.
 */
#include "server/server.h"

#include <unistd.h>

#include <charconv>
#include <thread>

#include "base/split.h"
#include "controller/app/app.h"
#include "controller/bgp/peer_document.h"
#include "controller/monitor/status_json.h"
#include "logging/logging.h"
#include "metrics/exposition.h"
#include "server/http_server.h"
#include "server/listen_addr.h"
#include "server/metrics_page.h"
#include "server/read_ahead.h"

namespace server {

Server::Server(std::string listenAddr, controller::AppRegistry& mon)
    : Server(ApiOptions{std::move(listenAddr), std::nullopt, false, {}, {}, {}}, mon) {}

// Members are initialised in the order they are declared, not listed: ListenAddr must come before
// options_, whose initialiser moves from `options`, and token_ after options_, which it reads.
Server::Server(ApiOptions options, controller::AppRegistry& mon)
    : ListenAddr(options.listenAddr),
      options_(std::move(options)),
      token_(options_.token),
      mon_(&mon) {}

// Replaces the token only after a good read. A failed one is logged and leaves the token in use as
// it was; without a token file there is nothing to do.
void Server::ReloadToken() {
  if (options_.tokenFile.empty()) return;
  auto token = ReadTokenFile(options_.tokenFile);
  if (!token) {
    LOG_ERROR("API token not read again, the one in use stays: agent.api_token_file: {}",
              token.error());
    return;
  }
  auto now = token_.Get();
  if (now && *now == *token) return;
  token_.Set(std::move(*token));
  LOG_INFO("API token changed");
}

Server NewServer(const std::string& addr, controller::AppRegistry& mon) {
  return Server(addr, mon);
}

namespace {

std::vector<std::string> SplitCommunities(const std::string& text) {
  std::vector<std::string> out;
  for (auto part : base::SplitAll(text, ',')) out.emplace_back(part);
  return out;
}

Response Empty200() {
  return Response{};
}

// rise= and fall= of /register: a whole number from 1 to 100000; absent means the agent's.
std::optional<std::string> ReadCount(const Query& q, const char* key, int& out) {
  if (!q.Has(key)) return std::nullopt;
  const std::string text = q.Get(key);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // All of the text has to be read: "5x" stops early, the empty text and "+5" do not parse, and 0
  // or 100001 is out of range. `out` is written only after this test.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 100'000)
    return fmt::format("{} must be a whole number from 1 to 100000", key);
  out = n;
  return std::nullopt;
}

}  // namespace

// Builds the whole app from the query before the registry sees it, so a bad parameter answers 400
// and leaves the registry as it was. Of a repeated parameter the first value counts, except for
// monitor, nat and degraded_monitor, which take every value.
Response Server::registerHandler(const Query& q) {
  // It runs a command on the host: only the operator's file may set one.
  if (q.Has("on_change"))
    return ErrorResponse(400,
                         "Invalid request: on_change is accepted only in the configuration file");
  config::VipConfig vipConfig;
  if (q.Has("vip_communities"))
    vipConfig.BgpCommunities = SplitCommunities(q.Get("vip_communities"));
  if (q.Has("large_communities"))
    vipConfig.LargeCommunities = SplitCommunities(q.Get("large_communities"));
  for (const char* key : {"med", "as_path_prepend", "local_pref", "degraded_med",
                          "degraded_as_path_prepend", "degraded_local_pref", "degraded_communities",
                          "degraded_large_communities", "down", "down_med", "down_as_path_prepend",
                          "down_local_pref", "down_communities", "down_large_communities"}) {
    if (!q.Has(key)) continue;
    if (auto set = controller::SetRouteParameter(vipConfig.Route, key, q.Get(key)); !set)
      return ErrorResponse(400, fmt::format("Invalid request: {}", set.error()));
  }
  auto app = controller::NewApp(q.Get("name"), q.Get("vip"), vipConfig, q.All("monitor"),
                                q.All("nat"), "http");
  if (!app) return ErrorResponse(400, fmt::format("Invalid request: {}", app.error()));
  auto degraded = controller::WithDegradedMonitors(*app, q.All("degraded_monitor"));
  if (!degraded) return ErrorResponse(400, fmt::format("Invalid request: {}", degraded.error()));
  controller::AppPtr entry = *degraded;
  if (q.Has("rise") || q.Has("fall")) {
    // The counts go into a copy, so the app behind `entry` is not altered; the copy replaces it
    // only when the counts given have been read without error.
    auto withCounts = std::make_shared<controller::App>(*entry);
    for (auto [key, field] :
         {std::pair{"rise", &withCounts->Rise}, std::pair{"fall", &withCounts->Fall}}) {
      if (auto bad = ReadCount(q, key, *field))
        return ErrorResponse(400, fmt::format("Invalid request: {}", *bad));
    }
    entry = std::move(withCounts);
  }
  controller::AddResult added = mon_->Add(entry);
  switch (added.outcome) {
    case controller::AddOutcome::Registered:
    case controller::AddOutcome::AlreadyExists: {
      // A request for an app that already exists answers 200 like the first, and its query
      // replaces the stored one. The lock is taken after Add has returned, so it covers the map
      // alone.
      std::lock_guard lock(registrationsMu_);
      registrations_[entry->Name] = FormEncode(q);
      return Empty200();
    }
    case controller::AddOutcome::VipClash:
      // Another app holds the VIP: nothing was registered, so the client must not read success.
      return ErrorResponse(409, fmt::format("Invalid request: {}", added.message));
    case controller::AddOutcome::Refused:
      return ErrorResponse(503, added.message);
    case controller::AddOutcome::Invalid:
      return ErrorResponse(400, fmt::format("Invalid request: {}", added.message));
  }
  return Empty200();
}

// Answers 200 whether or not the name was registered, so the call can be repeated. The stored
// query goes too, so that a later replay does not bring the app back.
Response Server::unregisterHandler(const Query& q) {
  if (!q.Has("name")) return ErrorResponse(400, "Invalid request, need app name specified");
  mon_->Remove(q.Get("name"));
  {
    std::lock_guard lock(registrationsMu_);
    registrations_.erase(q.Get("name"));
  }
  return Empty200();
}

// Returns a copy, so the caller can walk it without the lock.
std::map<std::string, std::string> Server::ApiRegistrations() const {
  std::lock_guard lock(registrationsMu_);
  return registrations_;
}

// Goes through the same parameter checks as a request, and a success stores the query again.
Response Server::Replay(const std::string& query) {
  return registerHandler(ParseQuery(query));
}

// Answers 202 since the restart is only asked for here. A missing callback and one that returns
// false both give 503, with different texts.
Response Server::restartHandler(const Query&) {
  if (!onRestart_) return ErrorResponse(503, "Restart is not available");
  if (!onRestart_()) return ErrorResponse(503, "A restart is under way already");
  Response r;
  r.status = 202;
  r.body = "Restarting\n";
  return r;
}

void Server::AdoptListener(int fd, const std::string& addr) {
  adoptFd_ = fd;
  adoptAddr_ = addr;
}

int Server::ListenerFd() const {
  std::lock_guard lock(listen_->mu);
  return listen_->fd;
}

Response Server::infoHandler(const Query&) {
  auto info = mon_->GetInfo();
  if (!info)
    return ErrorResponse(500, fmt::format("Internal error getting peers: {}", info.error()));
  Response r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = *info ? controller::PeerDocument(**info) + "\n" : std::string("null\n");
  return r;
}

Response Server::peersHandler(const Query&) {
  auto peers = mon_->GetPeers();
  if (!peers)
    return ErrorResponse(500, fmt::format("Internal error getting peers: {}", peers.error()));
  Response r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = "[";
  for (std::size_t i = 0; i < peers->size(); ++i) {
    // A null record keeps its place as null, so two records with the second one null give
    // [document,null].
    if (i) r.body += ",";
    const auto& rec = (*peers)[i];
    r.body += rec ? controller::PeerDocument(*rec) : std::string("null");
  }
  r.body += "]\n";
  return r;
}

Response Server::metricsHandler(const Query&) {
  Response r;
  r.headers = {{"Content-Type", std::string(metrics::kContentType)}};
  // Shared, because a std::function has to be copyable and its copies must advance the same page.
  // The status is fetched once here, so the pieces all come from one snapshot.
  auto page = std::make_shared<MetricsPage>(mon_->Status(), options_.metricsDetail);
  r.stream = [page](std::string& out) { return page->Next(out, kStreamPiece); };
  return r;
}

namespace {

// /status goes out in larger pieces than the other answers: at 100,000 apps (70 MB) each
// piece's write and loop turn is a cost of its own, and four times fewer of them took the
// whole answer from 0.45 s to 0.39 s (median of 6, through curl).
constexpr std::size_t kStatusPiece = 4 * kStreamPiece;
// Documents rendered a piece ahead on a thread of their own at once; more render inline.
constexpr std::size_t kStatusReadAheads = 4;

// ?state=, ?after= and ?limit= of /status; the error when one cannot be read.
base::Result<controller::StatusFilter> StatusFilterOf(const Query& q) {
  controller::StatusFilter f;
  if (q.Has("state")) {
    f.state = controller::StateNamed(q.Get("state"));
    if (!f.state) return base::Fail("state must be one of {}", controller::StateNames());
  }
  if (q.Has("limit")) {
    const std::string text = q.Get("limit");
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars into an unsigned type refuses a minus sign, and a number too large for size_t
    // gives an error instead of wrapping.
    if (ec != std::errc() || end != text.data() + text.size() || n < 1)
      return base::Fail("limit must be a whole number from 1");
    f.limit = n;
  }
  f.after = q.Get("after");
  return f;
}

}  // namespace

Response Server::statusHandler(const Query& q) {
  // Read from what the run loops published: no check or speaker call is waited for. One app
  // is looked up alone; the whole document reads a snapshot.
  Response r;
  r.headers = {{"Content-Type", "application/json"}};
  if (q.Has("name")) {
    auto app = mon_->AppStatusOf(q.Get("name"));
    if (!app) return ErrorResponse(404, fmt::format("No app named {}", q.Get("name")));
    r.body = controller::AppStatusJson(*app) + "\n";
    return r;
  }
  auto filter = StatusFilterOf(q);
  // Checked before the stream is set up, because the status can no longer change once a body is
  // under way.
  if (!filter) return ErrorResponse(400, fmt::format("Invalid request: {}", filter.error()));
  auto doc = std::make_shared<controller::StatusDocument>(mon_->Status(), std::move(*filter));
  // The next piece is rendered while the last one is written: at 100,000 apps rendering
  // and the writes through the socket take about as long as each other.
  r.stream = ReadAhead(
      [doc](std::string& out) {
        if (doc->Next(out, kStatusPiece)) return true;
        out += '\n';
        return false;
      },
      statusRenderers_, kStatusReadAheads);
  return r;
}

// Serves both /drain and /undrain; `drained` picks the call. Unlike /unregister, an unknown name
// gives 404.
Response Server::drainHandler(const Query& q, bool drained) {
  if (!q.Has("name")) return ErrorResponse(400, "Invalid request, need app name specified");
  const std::string name = q.Get("name");
  bool found = drained ? mon_->Drain(name) : mon_->Undrain(name);
  if (!found) return ErrorResponse(404, fmt::format("No app named {}", name));
  return Empty200();
}

// Returns as soon as Serve has either bound or given up, or when the limit has passed. The port is
// empty if binding was given up and 0 for a Unix socket.
std::optional<std::uint16_t> Server::WaitListening(std::chrono::milliseconds limit) const {
  std::unique_lock lock(listen_->mu);
  listen_->cv.wait_for(lock, limit, [&] { return listen_->settled; });
  return listen_->port;
}

// Runs on the caller's thread until `shutdown` is given. The order is: start the watcher, take
// over or open the listener, announce the outcome through settle, serve, then wait for the
// watcher.
void Server::Serve(const base::StopSignal& shutdown) {
  LOG_INFO("Starting http server on {}", ListenAddr);
  auto state = listen_;
  // settled is set on failure too, so that a waiter is not left to its time limit. All three
  // values change under one lock and are seen together.
  auto settle = [state](std::optional<std::uint16_t> port, int fd) {
    {
      std::lock_guard lock(state->mu);
      state->settled = true;
      state->port = port;
      state->fd = fd;
    }
    state->cv.notify_all();
  };

  HttpOptions httpOptions;
  httpOptions.limits = options_.limits;
  httpOptions.access.token = token_;
  httpOptions.access.tokenForReads = options_.tokenForReads;
  httpOptions.unixGroup = options_.group;
  HttpServer http(
      [this](Endpoint ep, const Query& q) {
        switch (ep) {
          case Endpoint::Register:
            return registerHandler(q);
          case Endpoint::Unregister:
            return unregisterHandler(q);
          case Endpoint::Peers:
            return peersHandler(q);
          case Endpoint::Status:
            return statusHandler(q);
          case Endpoint::Metrics:
            return metricsHandler(q);
          case Endpoint::Drain:
            return drainHandler(q, true);
          case Endpoint::Undrain:
            return drainHandler(q, false);
          case Endpoint::Restart:
            return restartHandler(q);
          case Endpoint::Info:
            break;
        }
        return infoHandler(q);
      },
      std::move(httpOptions));

  base::StopSignal drained;
  // Started before the listener exists, so a shutdown during the retries below also reaches
  // `http`. It refers to locals of this function and must be joined before they go.
  std::thread watcher([&] {
    shutdown.Wait();
    if (auto r = http.Shutdown(); !r) LOG_ERROR("HTTP server Shutdown Error: {}", r.error());
    drained.Give();
  });

  base::Result<BoundAddress> bound = base::Fail("not listening");
  if (adoptFd_ >= 0 && adoptAddr_ == ListenAddr) {
    bound = http.Adopt(adoptFd_, ListenAddr);
    if (bound) {
      LOG_INFO("HTTP server serves on the listener handed over by the restart ({})",
               ListenAddr.empty() ? ":80" : ListenAddr);
    } else {
      LOG_WARNING("The listener handed over by the restart cannot be used, binding again: {}",
                  bound.error());
      ::close(adoptFd_);
    }
  } else if (adoptFd_ >= 0) {
    LOG_INFO("listen_addr changed since the restart: the handed-over listener is closed");
    ::close(adoptFd_);
  }
  // A stored descriptor is by now in use by `http` or closed, so it must not be used again.
  adoptFd_ = -1;
  if (!bound) bound = http.Listen(ListenAddr);
  if (!bound) {
    // A port or path taken now may be free in a moment (a previous agent still ending, an
    // operator fixing the path): tried again every second, said again once a minute.
    LOG_ERROR("HTTP server ListenAndServe Error: {}; trying again every second", bound.error());
    auto said = std::chrono::steady_clock::now();
    // WaitFor is both the pause and the way out: it ends the loop when shutdown comes before a
    // successful bind.
    while (!bound && !shutdown.WaitFor(kListenRetry)) {
      bound = http.Listen(ListenAddr);
      if (bound) {
        LOG_INFO("HTTP server listens on {} now", ListenAddr);
      } else if (std::chrono::steady_clock::now() - said >= kListenRetryReport) {
        LOG_ERROR("HTTP server ListenAndServe Error: {}; trying again every second", bound.error());
        said = std::chrono::steady_clock::now();
      }
    }
  }
  if (!bound) {
    // Reached only when shutdown came first; waiters are released with no port and no descriptor.
    settle(std::nullopt, -1);
  } else {
    settle(bound->tcp ? bound->tcp->port() : 0, http.ListenerFd());
    if (bound->tcp && !IsLoopback(bound->tcp->address()) && !options_.token) {
      LOG_WARNING(
          "The HTTP control API on {} listens beyond loopback and has no authentication: any "
          "client that reaches it can register and remove apps",
          ListenAddr.empty() ? ":80" : ListenAddr);
    }
    if (!bound->closedToGroup.empty())
      LOG_WARNING(
          "agent.api_group {}: its members cannot reach {}: the directory {} is not searchable "
          "by them; give it mode 0711 (for /run/vipagent: RuntimeDirectoryMode=0711 in the "
          "unit; the journal in it stays 0600)",
          options_.group, bound->unixPath, bound->closedToGroup);
    if (bound->tcp && !options_.group.empty())
      LOG_WARNING("agent.api_group applies to a Unix socket only; the control API on {} is TCP",
                  ListenAddr.empty() ? ":80" : ListenAddr);
    if (auto served = http.Serve(); !served)
      LOG_ERROR("HTTP server ListenAndServe Error: {}", served.error());
  }
  // drained is given only after shutdown, so an error from http.Serve() does not end this function
  // early.
  drained.Wait();
  watcher.join();
}

}  // namespace server
