// The protocol is one datagram per message to the socket NOTIFY_SOCKET names: a path, or
// "@name" for the abstract namespace. Spoken here directly rather than through libsystemd,
// which with its compression and crypto libraries would add about 1 MiB to every agent.
#include "systemd/notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "logging/logging.h"

namespace systemd {
namespace {

// A decimal without sign or trailing text; nothing otherwise.
std::optional<std::uint64_t> decimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::string_view s(text);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Notifier::Notifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  std::string_view name(socket);
  if ((name.front() != '/' && name.front() != '@') ||
      name.size() >= sizeof(sockaddr_un::sun_path)) {
    LOG_WARNING(
        "NOTIFY_SOCKET {} is neither a socket path nor an abstract name; the service "
        "manager is not notified",
        name);
    return;
  }
  auto* a = reinterpret_cast<sockaddr_un*>(&address_);
  a->sun_family = AF_UNIX;
  name.copy(a->sun_path, name.size());
  if (name.front() == '@') a->sun_path[0] = '\0';
  // A path is sent with its terminating zero, an abstract name without one.
  addressLength_ = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (name.front() == '/'));
  fd_ = base::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) {
    LOG_WARNING("Unable to open a socket for NOTIFY_SOCKET: {}", std::strerror(errno));
    return;
  }
  enabled_ = true;
  // Only a watchdog meant for this process (WATCHDOG_PID unset or ours) counts.
  auto usec = decimal(std::getenv("WATCHDOG_USEC"));
  const char* pidText = std::getenv("WATCHDOG_PID");
  bool ours = pidText == nullptr || decimal(pidText) == std::uint64_t(::getpid());
  if (usec && *usec > 0 && ours) watchdog_ = std::chrono::microseconds(*usec / 2);
}

void Notifier::send(const std::string& text) const {
  if (!enabled_) return;
  // The manager not listening (yet, or any more) is no reason to stop: errors are dropped.
  (void)::sendto(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), addressLength_);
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
