#pragma once
// What the network checks of one prober share, on the prober's thread only.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/probes/free_list.h"
#include "controller/probes/network_prober.h"

namespace controller::netcheck {

inline constexpr const char* kStopped = "stopped: the agent is shutting down";

struct Owner;

// Where a check stands in its owner's table: by deadline, then in the order checks started.
struct CheckKey {
  std::chrono::steady_clock::time_point at;
  std::uint64_t id = 0;
  auto operator<=>(const CheckKey&) const = default;
};

// A check in progress; Cancel ends it with kStopped, Expire when its deadline has passed.
class Exchange {
 public:
  Exchange(Owner& owner, std::uint64_t id, std::chrono::nanoseconds limit, ProbeDone done);
  virtual ~Exchange() = default;
  virtual void Cancel() = 0;
  virtual void Expire() = 0;
  const CheckKey& Key() const { return key_; }

 protected:
  bool Ended() const { return !done_; }
  // Leaves the owner's table of running checks and reports `r`, the first time only.
  void Report(CheckResult r);

  Owner& owner_;
  const CheckKey key_;
  const std::chrono::nanoseconds limit_;

 private:
  ProbeDone done_;
};

// A TLS client context per trust choice, loaded once and again when the CA file changes.
class TlsContexts {
 public:
  // Null with `error` set when the trust cannot be set up.
  boost::asio::ssl::context* For(const HttpCheck& c, std::string& error);

 private:
  struct Entry {
    std::unique_ptr<boost::asio::ssl::context> ctx;
    std::int64_t mtime = 0;
  };
  std::map<std::string, Entry> contexts_;
};

// The checks of one loop. Their deadlines share one timer, set for the earliest: a check that
// ends before its deadline (nearly all) costs the timer nothing, where a timer of its own is
// set and cancelled (a system call each) per check. Their results are handed on together: the
// results of one turn of the loop go out back to back, so whoever takes them wakes once for
// all.
struct Owner {
  // The memory of the loop's HTTP checks and of their entries in `running`, reused from check
  // to check (thousands a second start and end). Declared first, so it outlives everything
  // here that holds its memory.
  FreeList pool;
  // Run by one thread: a handler this loop posts to itself (a step that completed at once,
  // the results' hand-off) joins its own queue instead of interrupting its epoll wait, which
  // costs an epoll_ctl each.
  boost::asio::io_context io{1};
  TlsContexts tls;
  std::pmr::map<CheckKey, std::weak_ptr<Exchange>> running{&pool};
  std::uint64_t nextId = 1;
  bool cancelled = false;

  void Track(const std::shared_ptr<Exchange>& x);
  void Untrack(const CheckKey& key);
  // Calls `done` with `r` soon, from a handler of this loop, beside the others due by then.
  void Hand(ProbeDone done, CheckResult r);

 private:
  void Arm(std::chrono::steady_clock::time_point at);
  void ExpireDue();
  void HandAll();

  boost::asio::steady_timer timer_{io};
  std::optional<std::chrono::steady_clock::time_point> armedFor_;
  std::uint64_t armings_ = 0;  // a wait that was set again since ends as a stale one
  std::vector<std::pair<ProbeDone, CheckResult>> results_, handing_;
};

// "Connection refused" -> "connection refused": reasons read as one sentence.
std::string Lower(std::string s);
boost::asio::ip::address AsioAddress(const base::IPAddr& a);
std::string NoAnswerWithin(std::chrono::nanoseconds limit);

void StartHttp(Owner& owner, std::uint64_t id, std::shared_ptr<const HttpCheck> check,
               std::chrono::nanoseconds limit, ProbeDone done);
void StartDns(Owner& owner, std::uint64_t id, DnsCheck check, std::chrono::nanoseconds limit,
              ProbeDone done);

}  // namespace controller::netcheck
