/*
 * Hands out the pieces of a source, making the next one on a worker thread while the caller uses
 * the last. Take renders the first piece itself and may start Render; from then on the two trade a
 * single slot, ready_, under mu_ and cv_, with full_ telling whose turn it is. Take must not be
 * called again once it has returned false or thrown.
 */
#include "server/read_ahead.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace server {
namespace {

class Ahead {
 public:
  Ahead(PieceSource next, std::shared_ptr<std::atomic<std::size_t>> running, std::size_t most)
      : next_(std::move(next)), running_(std::move(running)), most_(most) {}
  // The join comes before the count goes down, so a place is given up only when its thread has
  // ended.
  ~Ahead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (counted_) running_->fetch_sub(1);
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  bool Take(std::string& out) {
    if (!thread_.joinable()) {
      bool more = next_(out);
      if (more && first_ && Claim()) thread_ = std::thread([this] { Render(); });
      first_ = false;
      return more;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return full_; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    // An empty `out` takes over the buffer itself, without a copy.
    if (out.empty())
      out.swap(ready_);
    else
      out += ready_;
    ready_.clear();
    full_ = false;
    cv_.notify_all();
    return readyMore_;
  }

 private:
  // Adds first and backs out when full, so two callers cannot both take the last place: with
  // `most` 4 and 4 running, fetch_add returns 4 and is undone.
  bool Claim() {
    if (!running_ || running_->fetch_add(1) >= most_) {
      if (running_) running_->fetch_sub(1);
      return false;
    }
    counted_ = true;
    return true;
  }

  // One piece ahead of the caller: `spare` is rendered while `ready_` waits to be taken.
  void Render() {
    std::string spare;
    for (;;) {
      spare.clear();
      bool more = false;
      std::exception_ptr error;
      try {
        more = next_(spare);
      } catch (...) {
        error = std::current_exception();
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !full_ || stop_; });
      if (stop_) return;
      ready_.swap(spare);
      readyMore_ = more;
      error_ = error;
      full_ = true;
      cv_.notify_all();
      if (!more || error) return;
    }
  }

  PieceSource next_;
  std::shared_ptr<std::atomic<std::size_t>> running_;
  std::size_t most_;
  bool first_ = true, counted_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string ready_;
  bool full_ = false, readyMore_ = false, stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace

PieceSource ReadAhead(PieceSource next, std::shared_ptr<std::atomic<std::size_t>> running,
                      std::size_t most) {
  auto ahead = std::make_shared<Ahead>(std::move(next), std::move(running), most);
  return [ahead](std::string& out) { return ahead->Take(out); };
}

}  // namespace server
