#include "systemd/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace systemd {

Notifier::Notifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  std::uint64_t usec = 0;
  // Only a watchdog meant for this process (WATCHDOG_PID unset or ours) counts.
  if (enabled_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
    watchdog_ = std::chrono::microseconds(usec / 2);
}

void Notifier::send(const std::string& text) const {
  if (!enabled_) return;
  (void)sd_notify(0, text.c_str());
}

void Notifier::Ready(const std::string& status) const {
  send("READY=1\nSTATUS=" + status);
}

void Notifier::Status(const std::string& status) const {
  send("STATUS=" + status);
}

void Notifier::Watchdog() const {
  send("WATCHDOG=1");
}

void Notifier::Stopping() const {
  send("STOPPING=1");
}

}  // namespace systemd
