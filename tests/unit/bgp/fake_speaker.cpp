/*
 * Records speaker requests as text in a Script and answers from that same Script, without opening
 * any session. An operation logs its call first, so refused calls are visible too, then asks
 * outcome() for a scripted error, and changes the recorded neighbours or routes only if there is
 * none. All state sits in the Script, held by reference, so a test can fill it beforehand and read
 * it after the speaker is gone.
 */
#include "fake_speaker.h"

#include <fmt/format.h>

namespace fake_speaker {

FakeSpeaker::FakeSpeaker(Script& script) : script_(script) {
  script_.calls.push_back("create");
}

// The key is the bare operation name, such as "AddPath", without arguments. An entry is not used
// up, so it refuses every later call as well. The text is passed as an argument, which keeps
// braces in it from being read as format fields.
base::Result<void> FakeSpeaker::outcome(const std::string& op) const {
  if (auto it = script_.fail.find(op); it != script_.fail.end())
    return base::Fail("{}", it->second);
  return base::Ok();
}

// A neighbour learned through AddPath keeps the default peerAs, so its record differs from one
// added by AddNeighbor.
void FakeSpeaker::learn(const speaker::NeighborConfig& n, bool withAs) {
  script_.neighborConfigs.push_back(n);
  speaker::PeerRecord rec;
  rec.neighborAddress = n.address.String();
  if (withAs) rec.peerAs = n.peerAs;
  script_.neighbors.push_back(rec);
}

base::Result<void> FakeSpeaker::Start(const speaker::StartConfig& cfg) {
  script_.calls.push_back(
      fmt::format("Start {} {} {}", cfg.as, cfg.routerId.String(), cfg.listenPort));
  return outcome("Start");
}

base::Result<std::vector<speaker::PeerRecord>> FakeSpeaker::Neighbors() {
  script_.calls.push_back("Neighbors");
  if (auto r = outcome("Neighbors"); !r) return base::Fail(r.error());
  return script_.neighbors;
}

base::Result<std::optional<speaker::PeerRecord>> FakeSpeaker::Neighbor(
    const base::IPAddr& address) {
  script_.calls.push_back("Neighbor " + address.String());
  if (auto r = outcome("Neighbor"); !r) return base::Fail(r.error());
  // An unknown address is a success with an empty optional, not an error.
  std::optional<speaker::PeerRecord> found;
  for (const auto& rec : script_.neighbors)
    if (rec.neighborAddress == address.String()) found = rec;
  return found;
}

base::Result<void> FakeSpeaker::AddNeighbor(const speaker::NeighborConfig& n) {
  script_.calls.push_back("AddNeighbor " + n.address.String());
  if (auto r = outcome("AddNeighbor"); !r) return r;
  learn(n, true);
  return base::Ok();
}

base::Result<void> FakeSpeaker::AddPath(const speaker::Route& r,
                                        std::span<const speaker::NeighborConfig> ensure) {
  std::string call = "AddPath " + r.prefix.String();
  for (const auto& n : ensure) call += " ensure " + n.address.String();
  script_.calls.push_back(call);
  if (auto res = outcome("AddPath"); !res) return res;
  // The list grows inside the loop, so an address given twice in `ensure` is learned once.
  for (const auto& n : ensure) {
    bool known = false;
    for (const auto& rec : script_.neighbors) known |= rec.neighborAddress == n.address.String();
    if (!known) learn(n, false);
  }
  script_.added.push_back(r);
  return base::Ok();
}

// The prefix need not have been added, and `added` is left as it was.
base::Result<void> FakeSpeaker::DeletePath(const speaker::wire::Prefix& p) {
  script_.calls.push_back("DeletePath " + p.String());
  if (auto r = outcome("DeletePath"); !r) return r;
  script_.deleted.push_back(p);
  return base::Ok();
}

// The neighbour stays in the script's list after this call.
base::Result<void> FakeSpeaker::ShutdownNeighbor(const base::IPAddr& address) {
  script_.calls.push_back("ShutdownNeighbor " + address.String());
  return outcome("ShutdownNeighbor");
}

void FakeSpeaker::ResetNeighbor(const base::IPAddr& address, speaker::wire::CeaseSubcode subcode) {
  script_.calls.push_back(
      fmt::format("ResetNeighbor {} {}", address.String(), static_cast<int>(subcode)));
}

// The callback is dropped, so no state change is ever reported.
void FakeSpeaker::OnStateChange(std::function<void()>) {}

base::Result<void> FakeSpeaker::Stop() {
  script_.calls.push_back("Stop");
  return outcome("Stop");
}

controller::SpeakerFactory Factory(Script& script) {
  // The timing is ignored. Speakers made by one factory append to the same log, each starting with
  // "create".
  return [&script](const speaker::Timing&) { return std::make_unique<FakeSpeaker>(script); };
}

}  // namespace fake_speaker
