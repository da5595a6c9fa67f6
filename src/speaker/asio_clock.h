#pragma once
// The real clock: the system clock for wall time and asio steady timers on the serve loop.
#include <utility>  // before Boost 1.74, which uses std::exchange without including it

#include <boost/asio.hpp>

#include "speaker/clock.h"

namespace speaker {

class AsioClock : public Clock {
 public:
  explicit AsioClock(boost::asio::io_context& io) : io_(io) {}
  std::int64_t WallSeconds() const override;
  std::unique_ptr<Timer> MakeTimer(std::string_view name) override;

 private:
  boost::asio::io_context& io_;
};

}  // namespace speaker
