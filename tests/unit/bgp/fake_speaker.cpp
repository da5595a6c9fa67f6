#include "fake_speaker.h"

#include <fmt/format.h>

namespace fake_speaker {

Script& Current() {
  static Script s;
  return s;
}

namespace {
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

struct Speaker::Impl {};

Speaker::Speaker(Timing, std::function<std::uint32_t(std::uint32_t)>)
    : impl_(std::make_unique<Impl>()) {
  Current().calls.push_back("create");
}
Speaker::~Speaker() = default;

base::Result<void> Speaker::Start(const StartConfig& cfg) {
  Current().calls.push_back(fmt::format("Start {} {} {}", cfg.as, cfg.routerId, cfg.listenPort));
  return Outcome("Start");
}

base::Result<void> Speaker::ListNeighbors(const std::function<void(const PeerRecord&)>& fn) {
  Current().calls.push_back("ListNeighbors");
  if (auto r = Outcome("ListNeighbors"); !r) return r;
  for (const auto& rec : Current().neighbors) fn(rec);
  return base::Ok();
}

base::Result<void> Speaker::AddNeighbor(const NeighborConfig& n) {
  Current().calls.push_back("AddNeighbor " + n.address);
  if (auto r = Outcome("AddNeighbor"); !r) return r;
  Current().neighborConfigs.push_back(n);
  PeerRecord rec;
  rec.neighborAddress = n.address;
  rec.peerAs = n.peerAs;
  Current().neighbors.push_back(rec);
  return base::Ok();
}

base::Result<void> Speaker::AddPath(const Path& p) {
  Current().calls.push_back("AddPath " + p.prefix);
  if (auto r = Outcome("AddPath"); !r) return r;
  Current().added.push_back(p);
  return base::Ok();
}

base::Result<void> Speaker::DeletePath(const Path& p) {
  Current().calls.push_back("DeletePath " + p.prefix);
  if (auto r = Outcome("DeletePath"); !r) return r;
  Current().deleted.push_back(p);
  return base::Ok();
}

base::Result<void> Speaker::ShutdownNeighbor(const std::string& address) {
  Current().calls.push_back("ShutdownNeighbor " + address);
  return Outcome("ShutdownNeighbor");
}

base::Result<void> Speaker::Stop() {
  Current().calls.push_back("Stop");
  return Outcome("Stop");
}

}  // namespace speaker
