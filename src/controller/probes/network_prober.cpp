#include "controller/probes/network_prober.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <mutex>
#include <thread>
#include <utility>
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

namespace {

using Clock = std::chrono::steady_clock;

// now + limit, the clock's end rather than past it.
Clock::time_point DeadlineAfter(std::chrono::nanoseconds limit) {
  auto now = Clock::now();
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  return limit >= left ? Clock::time_point::max()
                       : now + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace

Exchange::Exchange(Owner& owner, std::uint64_t id, std::chrono::nanoseconds limit, ProbeDone done)
    : owner_(owner), key_{DeadlineAfter(limit), id}, limit_(limit), done_(std::move(done)) {}

void Exchange::Report(CheckResult r) {
  if (!done_) return;
  owner_.Untrack(key_);
  auto done = std::move(done_);
  done_ = nullptr;
  owner_.Hand(std::move(done), std::move(r));
}

void Owner::Track(const std::shared_ptr<Exchange>& x) {
  running.emplace(x->Key(), x);
  if (!armedFor_ || x->Key().at < *armedFor_) Arm(x->Key().at);
}

void Owner::Untrack(const CheckKey& key) {
  running.erase(key);
  if (running.empty() && armedFor_) {
    // Nothing left to wait for: a timer still set would keep the loop from ending.
    armedFor_.reset();
    ++armings_;
    timer_.cancel();
  }
}

void Owner::Arm(Clock::time_point at) {
  armedFor_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this, n = ++armings_](boost::system::error_code ec) {
    if (ec || n != armings_) return;
    armedFor_.reset();
    ExpireDue();
  });
}

void Owner::ExpireDue() {
  auto now = Clock::now();
  std::vector<std::weak_ptr<Exchange>> due;
  while (!running.empty() && running.begin()->first.at <= now) {
    due.push_back(std::move(running.begin()->second));
    running.erase(running.begin());
  }
  if (!running.empty()) Arm(running.begin()->first.at);
  for (auto& weak : due)
    if (auto x = weak.lock()) x->Expire();
}

void Owner::Hand(ProbeDone done, CheckResult r) {
  results_.emplace_back(std::move(done), std::move(r));
  if (results_.size() == 1) boost::asio::post(io, [this] { HandAll(); });
}

void Owner::HandAll() {
  handing_.swap(results_);
  for (auto& [done, r] : handing_) done(std::move(r));
  handing_.clear();
}

std::string NoAnswerWithin(std::chrono::nanoseconds limit) {
  return fmt::format("no answer within {}",
                     base::FormatDuration(std::chrono::duration_cast<base::Duration>(limit)));
}

}  // namespace netcheck

namespace {

constexpr auto kDefaultLimit = std::chrono::seconds(10);

// A check handed to a loop, not started yet.
struct Due {
  std::shared_ptr<const HttpCheck> http;
  std::shared_ptr<const DnsCheck> dns;
  std::chrono::nanoseconds limit;
  ProbeDone done;
};

// How long a loop that has just started checks lets the next ones gather before it starts
// them. Monitors' checks arrive one by one, spread over their interval; started as they come,
// every check would wake its loop from its wait (and a check's answer would come back alone,
// another wake-up). Gathered, a few start from one wake-up and their answers come back close
// together. A check's own time-out starts when it starts, so the wait takes none of it.
constexpr auto kGather = std::chrono::milliseconds(2);

// Checks are dealt out in turn to a few loops, each an io_context on a thread of its own:
// one loop at 10,000 checks a second spends most of a core in the kernel's TCP alone, and a
// check waiting behind others for its loop runs into its deadline. The checks handed to a loop
// wait in `due` and start together, from one handler: the first after a quiet spell at once,
// later ones, while the loop is busy, at the next pickup, kGather after the last.
struct Shard {
  netcheck::Owner owner;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      owner.io.get_executor()};
  std::mutex mu;
  std::vector<Due> due;       // under mu
  bool pickupComing = false;  // under mu: a pickup is posted or its timer set
  std::vector<Due> starting;  // the loop's own
  boost::asio::steady_timer gather{owner.io};
  std::thread thread;

  void Queue(Due d) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      due.push_back(std::move(d));
      wake = !std::exchange(pickupComing, true);
    }
    if (wake) boost::asio::post(owner.io, [this] { StartDue(); });
  }

  void StartDue() {
    {
      std::lock_guard lock(mu);
      starting.swap(due);
      // Nothing came since the last pickup: the next check wakes the loop itself.
      if (starting.empty()) {
        pickupComing = false;
        return;
      }
    }
    // A busy loop (checks of its own still running, or several handed on at once) lets the
    // next ones gather; an idle one takes the next check as it comes, so a check started by
    // the end of the last waits for nothing.
    const bool busy = starting.size() > 1 || !owner.running.empty();
    for (auto& d : starting) {
      if (owner.cancelled) {
        d.done(CheckResult::Fail(netcheck::kStopped));
      } else if (d.http) {
        netcheck::StartHttp(owner, owner.nextId++, std::move(d.http), d.limit, std::move(d.done));
      } else {
        netcheck::StartDns(owner, owner.nextId++, *d.dns, d.limit, std::move(d.done));
      }
    }
    starting.clear();
    if (busy) {
      gather.expires_after(kGather);
      gather.async_wait([this](boost::system::error_code ec) {
        if (!ec) StartDue();
      });
      return;
    }
    bool more = false;
    {
      std::lock_guard lock(mu);
      more = !due.empty();  // handed on while these started: no one posted for them
      if (!more) pickupComing = false;
    }
    if (more) boost::asio::post(owner.io, [this] { StartDue(); });
  }
};

template <class Check>
std::chrono::nanoseconds LimitOf(const Check& check, std::chrono::nanoseconds limit) {
  if (check.timeout) limit = *check.timeout;
  return limit <= std::chrono::nanoseconds::zero() ? kDefaultLimit : limit;
}

}  // namespace

struct NetworkProber::Impl {
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<std::size_t> next{0};

  void Start(Due d) {
    shards[next.fetch_add(1, std::memory_order_relaxed) % shards.size()]->Queue(std::move(d));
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
  Start(std::make_shared<const HttpCheck>(check), limit, std::move(done));
}

void NetworkProber::Start(const DnsCheck& check, std::chrono::nanoseconds limit, ProbeDone done) {
  Start(std::make_shared<const DnsCheck>(check), limit, std::move(done));
}

void NetworkProber::Start(std::shared_ptr<const HttpCheck> check, std::chrono::nanoseconds limit,
                          ProbeDone done) {
  auto l = LimitOf(*check, limit);
  impl_->Start({std::move(check), nullptr, l, std::move(done)});
}

void NetworkProber::Start(std::shared_ptr<const DnsCheck> check, std::chrono::nanoseconds limit,
                          ProbeDone done) {
  auto l = LimitOf(*check, limit);
  impl_->Start({nullptr, std::move(check), l, std::move(done)});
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
