/*
 * Replaces the speaker's operations with versions that write to one process-wide script instead of
 * talking to a network. An operation that can fail first records its call, then looks up a
 * scripted refusal under its own name, and only then changes the neighbour or route lists. A
 * refused call therefore shows in the call list but leaves no other trace. Queries answer from the
 * same neighbour list that AddNeighbor and AddPath extend, so tests can fill it beforehand or let
 * the controller do so.
 */
#include "fake_speaker.h"

#include <fmt/format.h>

namespace fake_speaker {

// The script is built on first use and outlives every Speaker, so its content carries over from
// one test to the next until it is reset.
Script& Current() {
  static Script s;
  return s;
}

namespace {
// The scripted text is passed as an argument, not as the format, so braces in it are kept as they
// are.
base::Result<void> Outcome(const std::string& op) {
  auto& s = Current();
  if (auto it = s.fail.find(op); it != s.fail.end()) return base::Fail("{}", it->second);
  return base::Ok();
}
}  // namespace

}  // namespace fake_speaker

namespace speaker {

using fake_speaker::Current;
using fake_speaker::Outcome;

// Empty, but it must be complete before the destructor below, because the unique_ptr deletes it
// there.
struct Speaker::Impl {};

Speaker::Speaker(Timing, std::function<std::uint32_t(std::uint32_t)>)
    : impl_(std::make_unique<Impl>()) {
  Current().calls.push_back("create");
}
Speaker::~Speaker() = default;

base::Result<void> Speaker::Start(const StartConfig& cfg) {
  Current().calls.push_back(
      fmt::format("Start {} {} {}", cfg.as, cfg.routerId.String(), cfg.listenPort));
  return Outcome("Start");
}

base::Result<std::vector<PeerRecord>> Speaker::Neighbors() {
  Current().calls.push_back("Neighbors");
  if (auto r = Outcome("Neighbors"); !r) return base::Fail(r.error());
  return Current().neighbors;
}

base::Result<std::optional<PeerRecord>> Speaker::Neighbor(const base::IPAddr& address) {
  Current().calls.push_back("Neighbor " + address.String());
  if (auto r = Outcome("Neighbor"); !r) return base::Fail(r.error());
  std::optional<PeerRecord> found;
  // The loop does not stop at a match, so of several records with one address the last is
  // returned.
  for (const auto& rec : Current().neighbors)
    if (rec.neighborAddress == address.String()) found = rec;
  return found;
}

base::Result<void> Speaker::AddNeighbor(const NeighborConfig& n) {
  Current().calls.push_back("AddNeighbor " + n.address.String());
  if (auto r = Outcome("AddNeighbor"); !r) return r;
  Current().neighborConfigs.push_back(n);
  // Only the address and the peer AS are filled in, and there is no duplicate check: adding an
  // address twice gives two records.
  PeerRecord rec;
  rec.neighborAddress = n.address.String();
  rec.peerAs = n.peerAs;
  Current().neighbors.push_back(rec);
  return base::Ok();
}

base::Result<void> Speaker::AddPath(const Route& r, std::span<const NeighborConfig> ensure) {
  std::string call = "AddPath " + r.prefix.String();
  for (const auto& n : ensure) call += " ensure " + n.address.String();
  Current().calls.push_back(call);
  if (auto res = Outcome("AddPath"); !res) return res;
  // The neighbour list is read afresh for each entry, so an address named twice in one call is
  // added once.
  for (const auto& n : ensure) {
    bool known = false;
    for (const auto& rec : Current().neighbors) known |= rec.neighborAddress == n.address.String();
    if (!known) {
      Current().neighborConfigs.push_back(n);
      PeerRecord rec;
      rec.neighborAddress = n.address.String();
      Current().neighbors.push_back(rec);
    }
  }
  Current().added.push_back(r);
  return base::Ok();
}

base::Result<void> Speaker::DeletePath(const wire::Prefix& p) {
  Current().calls.push_back("DeletePath " + p.String());
  if (auto r = Outcome("DeletePath"); !r) return r;
  Current().deleted.push_back(p);
  return base::Ok();
}

// The record stays in the neighbour list, so later queries still find the peer.
base::Result<void> Speaker::ShutdownNeighbor(const base::IPAddr& address) {
  Current().calls.push_back("ShutdownNeighbor " + address.String());
  return Outcome("ShutdownNeighbor");
}

void Speaker::ResetNeighbor(const base::IPAddr& address, wire::CeaseSubcode subcode) {
  Current().calls.push_back(
      fmt::format("ResetNeighbor {} {}", address.String(), static_cast<int>(subcode)));
}

// The callback is dropped and the call is not recorded, so no state change is ever reported.
void Speaker::OnStateChange(std::function<void()>) {}

base::Result<void> Speaker::Stop() {
  Current().calls.push_back("Stop");
  return Outcome("Stop");
}

}  // namespace speaker
