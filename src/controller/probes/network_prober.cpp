#include "controller/probes/network_prober.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "controller/probes/network_exchange.h"

namespace controller {
namespace netcheck {

std::string Lower(std::string s) {
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

boost::asio::ip::address AsioAddress(const base::IPAddr& a) {
  if (auto v4 = a.To4())
    return boost::asio::ip::address_v4(
        boost::asio::ip::address_v4::bytes_type{(*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]});
  boost::asio::ip::address_v6::bytes_type v6{};
  auto b = a.To16();
  std::copy(b.begin(), b.end(), v6.begin());
  return boost::asio::ip::address_v6(v6);
}

void Exchange::Report(CheckResult r) {
  if (!done_) return;
  owner_.running.erase(id_);
  auto done = std::move(done_);
  done_ = nullptr;
  done(std::move(r));
}

std::string NoAnswerWithin(std::chrono::nanoseconds limit) {
  return fmt::format("no answer within {}",
                     base::FormatDuration(std::chrono::duration_cast<base::Duration>(limit)));
}

}  // namespace netcheck

namespace {

constexpr auto kDefaultLimit = std::chrono::seconds(10);

// Checks are dealt out in turn to a few loops, each an io_context on a thread of its own:
// one loop at 10,000 checks a second spends most of a core in the kernel's TCP alone, and a
// check waiting behind others for its loop runs into its deadline.
struct Shard {
  netcheck::Owner owner;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      owner.io.get_executor()};
  std::thread thread;
};

}  // namespace

struct NetworkProber::Impl {
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<std::size_t> next{0};

  template <class Check, class StartFn>
  void Start(Check check, std::chrono::nanoseconds limit, ProbeDone done, StartFn start) {
    if (check.timeout) limit = *check.timeout;
    if (limit <= std::chrono::nanoseconds::zero()) limit = kDefaultLimit;
    auto& owner = shards[next.fetch_add(1, std::memory_order_relaxed) % shards.size()]->owner;
    boost::asio::post(owner.io, [o = &owner, check = std::move(check), limit,
                                 done = std::move(done), start]() mutable {
      if (o->cancelled) return done(CheckResult::Fail(netcheck::kStopped));
      start(*o, o->nextId++, std::move(check), limit, std::move(done));
    });
  }
};

NetworkProber::NetworkProber(std::size_t loops) : impl_(std::make_unique<Impl>()) {
  for (std::size_t i = 0; i < std::max<std::size_t>(loops, 1); ++i) {
    auto shard = std::make_unique<Shard>();
    shard->thread = std::thread([o = &shard->owner] { o->io.run(); });
    impl_->shards.push_back(std::move(shard));
  }
}

NetworkProber::~NetworkProber() {
  CancelAll();
  for (auto& shard : impl_->shards) {
    shard->work.reset();
    shard->thread.join();
  }
}

void NetworkProber::Start(const HttpCheck& check, std::chrono::nanoseconds limit, ProbeDone done) {
  impl_->Start(check, limit, std::move(done), netcheck::StartHttp);
}

void NetworkProber::Start(const DnsCheck& check, std::chrono::nanoseconds limit, ProbeDone done) {
  impl_->Start(check, limit, std::move(done), netcheck::StartDns);
}

void NetworkProber::CancelAll() {
  for (auto& shard : impl_->shards) {
    boost::asio::post(shard->owner.io, [o = &shard->owner] {
      o->cancelled = true;
      auto running = o->running;  // Cancel ends a check, which leaves the table
      for (auto& [id, weak] : running)
        if (auto x = weak.lock()) x->Cancel();
    });
  }
}

}  // namespace controller
