#pragma once
// A clock for tests: time stands still until the test advances it, and timers fire in order
// of their expiry as time passes them. Expiries can also be left queued, as on a loop that
// has not run yet, so that a test can re-arm a timer whose expiry is already on its way.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speaker/clock.h"

namespace speaker::test {

using std::chrono::milliseconds;

class FakeClock : public Clock {
 public:
  // Wall time at the start (seconds since the epoch).
  static constexpr std::int64_t kWallStart = 1'700'000'000;

  std::int64_t WallSeconds() const override {
    return kWallStart + std::chrono::duration_cast<std::chrono::seconds>(now_).count();
  }
  std::unique_ptr<Timer> MakeTimer(std::string_view name) override {
    auto slot = std::make_shared<Slot>();
    slot->name = name;
    slots_.push_back(slot);
    return std::make_unique<FakeTimer>(*this, slot);
  }

  milliseconds now() const { return now_; }

  // Moves time on by `d`, delivering every expiry on the way, each at its own time, and the
  // expiries of timers those deliveries start when they fall inside `d` too.
  void Advance(milliseconds d) {
    RunQueued();
    milliseconds end = now_ + d;
    for (int guard = 0; guard < 100000; ++guard) {
      auto next = NextDue(end);
      if (!next) break;
      now_ = next->due;
      Queue(*next);
      RunQueued();
    }
    now_ = end;
  }
  // Moves time on by `d` and queues the expiries that came due without delivering them.
  void AdvanceQueued(milliseconds d) {
    now_ += d;
    while (auto next = NextDue(now_)) Queue(*next);
  }
  void RunQueued() {
    while (!queued_.empty()) {
      auto fire = std::move(queued_.front());
      queued_.erase(queued_.begin());
      fire();
    }
  }

  // Time left on the armed timer of that name; nullopt when it is not armed.
  std::optional<milliseconds> Left(std::string_view name) const {
    for (const auto& w : slots_) {
      auto s = w.lock();
      if (s && s->armed && s->name == name) return s->due - now_;
    }
    return std::nullopt;
  }

 private:
  struct Slot {
    std::string name;
    bool armed = false;
    milliseconds due{0};
    std::uint64_t order = 0;
    std::function<void()> fire;
  };

  class FakeTimer : public Timer {
   public:
    FakeTimer(FakeClock& clock, std::shared_ptr<Slot> slot)
        : clock_(clock), slot_(std::move(slot)) {}
    ~FakeTimer() override { Stop(); }
    void Start(milliseconds after, std::function<void()> fire) override {
      slot_->armed = true;
      slot_->due = clock_.now_ + after;
      slot_->order = ++clock_.order_;
      slot_->fire = std::move(fire);
    }
    void Stop() override {
      slot_->armed = false;
      slot_->fire = nullptr;
    }

   private:
    FakeClock& clock_;
    std::shared_ptr<Slot> slot_;
  };

  // The armed slot due first (then armed first), if it is due by `limit`.
  std::shared_ptr<Slot> NextDue(milliseconds limit) {
    std::shared_ptr<Slot> best;
    for (const auto& w : slots_) {
      auto s = w.lock();
      if (!s || !s->armed || s->due > limit) continue;
      if (!best || std::pair(s->due, s->order) < std::pair(best->due, best->order)) best = s;
    }
    return best;
  }
  // An expiry leaves its timer: stopping or re-arming the timer now cannot recall it.
  void Queue(Slot& s) {
    s.armed = false;
    queued_.push_back(std::move(s.fire));
    s.fire = nullptr;
  }

  milliseconds now_{0};
  std::uint64_t order_ = 0;
  std::vector<std::weak_ptr<Slot>> slots_;
  std::vector<std::function<void()>> queued_;
};

}  // namespace speaker::test
