/*
 * Adapts asio's steady timer to the one-shot Timer interface. Each timer runs on the clock's
 * io_context, which must outlive it.
 */
#include "speaker/asio_clock.h"

namespace speaker {

namespace {

class AsioTimer : public Timer {
 public:
  explicit AsioTimer(boost::asio::io_context& io) : timer_(io) {}

  void Start(std::chrono::milliseconds after, std::function<void()> fire) override {
    timer_.expires_after(after);  // cancels a wait in progress
    timer_.async_wait([fire = std::move(fire)](boost::system::error_code ec) {
      // A wait cancelled while pending completes with an error, so Stop, a new Start or
      // destruction ends it without calling `fire`.
      if (!ec) fire();
    });
  }
  void Stop() override { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace

std::int64_t AsioClock::WallSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<Timer> AsioClock::MakeTimer(std::string_view) {
  return std::make_unique<AsioTimer>(io_);
}

}  // namespace speaker
