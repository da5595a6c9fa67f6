#pragma once
// The service manager's notification protocol: READY=1 once start-up is complete, STATUS=
// lines, WATCHDOG=1 keep-alives and STOPPING=1. Without NOTIFY_SOCKET every call does nothing.
#include <chrono>
#include <optional>
#include <string>

namespace systemd {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET and WATCHDOG_USEC of the environment once.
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
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace systemd
