#pragma once
// The BFD sessions handed from one agent process to the next through a restart in place: the
// sockets, kept open across exec, and a versioned text that says what each one is and where
// each session stands. The receiving side trusts neither: a line that does not parse is left
// out, and every descriptor is checked to be the UDP socket the text says it is.
//
//   bfd-handover 1 saved_at_ns=N
//   receiver hop=single family=4 local=- fd=5
//   session id=... peer=... local=... hop=single follow=1 ... fd=7 source_port=50123 state=3 ...
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "bfd/params.h"
#include "bfd/session.h"
#include "bfd/transport.h"

namespace bfd {

inline constexpr int kHandoverVersion = 1;

struct ReceiverRecord {
  Hop hop = Hop::Single;
  bool ipv6 = false;
  base::IPAddr local;  // unset: the family's wildcard
  int fd = -1;

  bool operator==(const ReceiverRecord&) const = default;
};

struct SessionRecord {
  SessionId id = 0;
  SessionParams params;
  Hop hop = Hop::Single;  // the kind it speaks now (a following session may have moved)
  int fd = -1;            // its sending socket
  std::uint16_t sourcePort = 0;
  SessionState state;
};

struct HandoverState {
  // steady_clock (CLOCK_MONOTONIC, one clock for every process of the boot) at the export.
  std::int64_t savedAtNs = 0;
  std::vector<ReceiverRecord> receivers;
  std::vector<SessionRecord> sessions;
};

std::string FormatHandover(const HandoverState& s);

struct ParsedHandover {
  HandoverState state;
  std::vector<std::string> skipped;  // why each refused line was left out
};
// Refuses a text without the first line of a known version; leaves out each other line that
// does not parse or holds a value a session cannot have.
base::Result<ParsedHandover> ParseHandover(std::string_view text);

// What a Service exports and the next one resumes from. The caller keeps `descriptors` open
// across exec (clearing their close-on-exec) and hands them back with the text.
struct Handover {
  std::string state;
  std::vector<base::UniqueFd> descriptors;
};

}  // namespace bfd
