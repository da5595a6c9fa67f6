#pragma once
// The handover record of a restart in place: what the old process passes to the new one it
// executes. It travels in a sealed memfd whose descriptor number is the value of
// kHandoverVariable; the descriptors it names (the control API's listener, BFD's sockets)
// stay open across the exec, everything else is closed by it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace restart {

inline constexpr const char* kHandoverVariable = "VIPAGENT_HANDOVER";
inline constexpr int kHandoverVersion = 1;
// Bounds what the new process reads: 10,000 API apps with long queries fit many times over.
inline constexpr std::size_t kMaxHandoverBytes = 64u << 20;

// An app registered through the control API, as its form-encoded /register query.
struct ApiApp {
  std::string name;
  std::string query;
  bool operator==(const ApiApp&) const = default;
};

// A peer whose session was closed for graceful restart, and the families ("ipv4", "ipv6")
// whose forwarding state was kept for it.
struct PeerKept {
  std::string address;
  std::vector<std::string> families;
  bool operator==(const PeerKept&) const = default;
};

struct Handover {
  std::int64_t restartedAtMs = 0;  // wall clock, milliseconds since the epoch
  // The control API's listening socket and the listen address it was bound for; -1: none.
  int apiListener = -1;
  std::string apiListenAddr;
  // BFD's sessions as the BFD service exported them, and its sockets.
  std::string bfdState;
  std::vector<int> bfdFds;
  std::vector<ApiApp> apps;
  // Apps of other sources (Consul) announced before the restart, by name: the End-of-RIB
  // waits (within the restart time) until they are registered again.
  std::vector<std::string> awaitedApps;
  // Apps drained through /drain, by name: they stay drained.
  std::vector<std::string> drainRequests;
  std::vector<PeerKept> peers;
  // The old process's binary, held open through the exec (-1: none). After a package upgrade
  // renamed a new file over it, the last reference to the old file would otherwise go with the
  // exec, which then pays for freeing it (tens of milliseconds for a large binary on a busy
  // disk) before the new process can resume BFD. The new process closes it once it runs.
  // Optional in the record, so that a process of an earlier release can hand over.
  int replacedBinary = -1;
  bool operator==(const Handover&) const = default;

  // Every descriptor the record names.
  std::vector<int> Descriptors() const;
};

// The record as text (JSON), and back. Decode refuses anything that is not exactly a record
// of this version: a missing or mistyped field, a descriptor below 3 or named twice, a family
// other than ipv4 and ipv6.
std::string Encode(const Handover& h);
base::Result<Handover> Decode(std::string_view text);

// A sealed memfd holding the record (close-on-exec until the exec itself: ReleaseForExec).
base::Result<base::UniqueFd> WriteHandover(const Handover& h);

// Right before the exec: the memfd and the record's descriptors lose close-on-exec, and the
// variable names the memfd. Undone by RestoreAfterFailedExec.
base::Result<void> ReleaseForExec(int memfd, const Handover& h);
void RestoreAfterFailedExec(int memfd, const Handover& h);

// At start: the record the variable names, read from its memfd, which is closed; the variable
// is removed. Nothing when it is not set. A value that is not the descriptor of a sealed memfd,
// or a record that does not decode, is an error (the start is then a normal one).
base::Result<std::optional<Handover>> TakeHandover();

// Whether `fd` is an open listening stream socket.
bool IsListeningSocket(int fd);

// The running binary held open (close-on-exec until ReleaseForExec), for
// Handover::replacedBinary; invalid when it cannot be opened.
base::UniqueFd HoldOwnBinary();
// The new process's side: closes the handed-over binary, once the start no longer waits for
// it; a descriptor that is not a regular file is left alone.
void ReleaseReplacedBinary(int fd);

}  // namespace restart
