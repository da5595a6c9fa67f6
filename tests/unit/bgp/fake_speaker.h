#pragma once
// A recording BGP speaker for the controller's call-sequence test: it shows which speaker
// operations the controller asks for, with which arguments, and hands back scripted
// refusals. What the real speaker does is tested in the lab.
#include <map>
#include <string>
#include <vector>

#include "controller/bgp/controller.h"
#include "speaker/speaker.h"

namespace fake_speaker {

struct Script {
  std::map<std::string, std::string> fail;  // operation name -> error text
  std::vector<std::string> calls;           // "create", "Start 65001 192.0.2.10 -1", ...
  std::vector<speaker::PeerRecord> neighbors;
  std::vector<speaker::Route> added;
  std::vector<speaker::wire::Prefix> deleted;
  std::vector<speaker::NeighborConfig> neighborConfigs;
};

class FakeSpeaker final : public speaker::BgpSpeaker {
 public:
  explicit FakeSpeaker(Script& script);

  base::Result<void> Start(const speaker::StartConfig& cfg) override;
  base::Result<std::vector<speaker::PeerRecord>> Neighbors() override;
  base::Result<std::optional<speaker::PeerRecord>> Neighbor(const base::IPAddr& address) override;
  base::Result<void> AddNeighbor(const speaker::NeighborConfig& n) override;
  base::Result<void> AddPath(const speaker::Route& r,
                             std::span<const speaker::NeighborConfig> ensure = {}) override;
  base::Result<void> DeletePath(const speaker::wire::Prefix& p) override;
  base::Result<void> ShutdownNeighbor(const base::IPAddr& address) override;
  void ResetNeighbor(const base::IPAddr& address, speaker::wire::CeaseSubcode subcode) override;
  void OnStateChange(std::function<void()> fn) override;
  base::Result<void> Stop() override;

 private:
  base::Result<void> outcome(const std::string& op) const;
  void learn(const speaker::NeighborConfig& n, bool withAs);

  Script& script_;
};

// A factory for NewController whose speakers record into `script`, which must outlive them.
controller::SpeakerFactory Factory(Script& script);

}  // namespace fake_speaker
