#pragma once
// What the network checks of one prober share, on the prober's thread only.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "controller/probes/network_prober.h"

namespace controller::netcheck {

inline constexpr const char* kStopped = "stopped: the agent is shutting down";

struct Owner;

// A check in progress; Cancel ends it with kStopped.
class Exchange {
 public:
  Exchange(Owner& owner, std::uint64_t id, std::chrono::nanoseconds limit, ProbeDone done)
      : owner_(owner), id_(id), limit_(limit), done_(std::move(done)) {}
  virtual ~Exchange() = default;
  virtual void Cancel() = 0;

 protected:
  bool Ended() const { return !done_; }
  // Leaves the owner's table of running checks and reports `r`, the first time only.
  void Report(CheckResult r);

  Owner& owner_;
  const std::uint64_t id_;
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

struct Owner {
  boost::asio::io_context io;
  TlsContexts tls;
  std::unordered_map<std::uint64_t, std::weak_ptr<Exchange>> running;
  std::uint64_t nextId = 1;
  bool cancelled = false;
};

// "Connection refused" -> "connection refused": reasons read as one sentence.
std::string Lower(std::string s);
boost::asio::ip::address AsioAddress(const base::IPAddr& a);
std::string NoAnswerWithin(std::chrono::nanoseconds limit);

void StartHttp(Owner& owner, std::uint64_t id, HttpCheck check, std::chrono::nanoseconds limit,
               ProbeDone done);
void StartDns(Owner& owner, std::uint64_t id, DnsCheck check, std::chrono::nanoseconds limit,
              ProbeDone done);

}  // namespace controller::netcheck
