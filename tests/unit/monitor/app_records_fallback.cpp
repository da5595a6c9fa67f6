// Built only while the app records library is not part of the tree: the few record functions
// the manager calls, so its tests link on their own. Dropped as soon as the library exists.
#include <algorithm>

#include "controller/app.h"

namespace controller {

std::string String(MonitorType t) {
  switch (t) {
    case Monitor_PORT:
      return "port";
    case Monitor_EXEC:
      return "exec";
    case Monitor_CONSUL:
      return "consul";
    default:
      return "unknown";
  }
}

bool Monitor::Equal(const Monitor& o) const {
  return Type == o.Type && Port == o.Port && Protocol == o.Protocol && Cmd == o.Cmd;
}

bool Monitors::Contains(const Monitor& m) const {
  return std::any_of(begin(), end(), [&](const MonitorPtr& p) { return p->Equal(m); });
}

bool App::Equal(const App& other) const {
  if (Monitors.size() != other.Monitors.size()) return false;
  for (const auto& m : other.Monitors)
    if (!Monitors.Contains(*m)) return false;
  return Name == other.Name && VipText() == other.VipText();
}

std::string App::String() const {
  return "Name: " + Name + ", Vip: " + VipText();
}

std::optional<NatEntry> ParseNat(std::string_view entry) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto p = entry.find(':', start);
    parts.emplace_back(entry.substr(start, p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (parts.size() == 2) return NatEntry{parts[0], parts[1], parts[1]};
  if (parts.size() == 3) return NatEntry{parts[0], parts[1], parts[2]};
  return std::nullopt;
}

}  // namespace controller
