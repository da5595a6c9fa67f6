#pragma once
// A recording stand-in for the speaker, linked only into the controller's call-sequence
// test: it shows which speaker operations the controller asks for, with which arguments,
// and hands back scripted refusals. What the real speaker does is tested in the lab.
#include <map>
#include <string>
#include <vector>

#include "speaker/speaker.h"

namespace fake_speaker {

struct Script {
  std::map<std::string, std::string> fail;  // operation name -> error text
  std::vector<std::string> calls;           // "Start 65001 192.0.2.10", "AddPath ..." ...
  std::vector<speaker::PeerRecord> neighbors;
  std::vector<speaker::Route> added;
  std::vector<speaker::wire::Prefix> deleted;
  std::vector<speaker::NeighborConfig> neighborConfigs;
};

// The one script of the process; tests reset it in SetUp.
Script& Current();

}  // namespace fake_speaker
