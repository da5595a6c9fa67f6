#pragma once
// The service manager's notification protocol: READY=1 once start-up is complete, STATUS=
// lines, WATCHDOG=1 keep-alives and STOPPING=1. Without NOTIFY_SOCKET every call does nothing.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/fd.h"

namespace systemd {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID of the environment once.
  Notifier();

  bool enabled() const { return enabled_; }
  // How often to send WATCHDOG=1: half the interval the manager asked for; none when it did
  // not ask.
  std::optional<std::chrono::microseconds> watchdogPeriod() const { return watchdog_; }

  void Ready(const std::string& status) const;
  void Status(const std::string& status) const;
  void Watchdog() const;
  void Stopping() const;

 private:
  void send(const std::string& text) const;
  bool enabled_ = false;
  base::UniqueFd fd_;
  sockaddr_storage address_{};
  socklen_t addressLength_ = 0;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace systemd
