#include "platform/linux/wayland/MonitorLayout.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace platform::wayland {

MonitorLayout displayConfigLayout(DBusConnection* conn, std::optional<std::pair<int, int>> made, int timeoutMs) {
  MonitorLayout out;
  const auto state = currentDisplayConfig(conn, timeoutMs, nullptr);
  if (!state) return out;
  const auto* ours = made ? state->made(made->first, made->second) : nullptr;
  for (const auto& m : state->monitors)
    if (!m.title.empty()) out.titles[m.connector] = m.title;
  for (const auto& l : state->logical) {
    std::vector<std::string> connectors;
    for (const auto& c : l.connectors)
      if (!ours || c != ours->connector) connectors.push_back(c);
    if (connectors.empty()) continue;
    if (l.primary) out.primary = connectors.front();
    // A scale outside what any desktop offers is no scale.
    if (std::isfinite(l.scale) && l.scale >= 0.5 && l.scale <= 8)
      for (const auto& c : connectors) out.scales[c] = l.scale;
    out.places.emplace_back(std::pair{l.x, l.y}, connectors.front());
    out.connectors.insert(out.connectors.end(), connectors.begin(), connectors.end());
  }
  out.logical = state->logicalLayout;
  return out;
}

void nameStreams(const MonitorLayout& layout, std::vector<PortalStream>& streams) {
  for (auto& stream : streams)
    for (const auto& [place, connector] : layout.places)
      if (place == std::pair{stream.x, stream.y}) stream.monitor = connector;
  for (auto& stream : streams) {
    if (auto t = layout.titles.find(stream.monitor); t != layout.titles.end()) stream.title = t->second;
    stream.primary = !stream.monitor.empty() && stream.monitor == layout.primary;
  }
}

bool followPlaces(const MonitorLayout& layout, std::vector<PortalStream>& streams) {
  bool moved = false;
  for (auto& stream : streams)
    for (const auto& [place, connector] : layout.places)
      if (!stream.monitor.empty() && connector == stream.monitor && place != std::pair{stream.x, stream.y}) {
        std::tie(stream.x, stream.y) = place;
        moved = true;
      }
  return moved;
}

std::vector<std::string> leftOutOf(const std::vector<std::string>& connectors, const std::vector<PortalStream>& streams) {
  std::vector<std::string> out;
  for (const auto& c : connectors)
    if (std::none_of(streams.begin(), streams.end(), [&](const PortalStream& s) { return s.monitor == c; }))
      out.push_back(c);
  return out;
}

}  // namespace platform::wayland
