// The shared monitors as the capture lists them: each with its lasting id and its name, at the
// place the user last moved it to, the primary as the desktop has it now.
#include <algorithm>
#include <set>
#include <string>

#include "platform/linux/wayland/KdeOutputOrder.h"
#include "platform/linux/wayland/PipeWireCapture.h"

namespace platform::wayland {

std::uint32_t displayIdFor(const std::string& monitor) {
  // FNV-1a, then moved clear of the ids below 0x10000 (the X11 backend's, the test displays').
  std::uint32_t h = 2166136261u;
  for (unsigned char c : monitor) h = (h ^ c) * 16777619u;
  return h < 0x10000 ? h + 0x10000 : h;
}

OutputOrderWatch& PipeWireCapture::outputOrder() {
  std::call_once(orderWatched_, [&] { order_ = watchOutputOrder(link_); });
  return *order_;
}

void PipeWireCapture::followPlaces() {
  const auto serial = portal_.placesSerial();
  if (serial == placesSeen_) return;
  const auto streams = portal_.streams();
  std::lock_guard f(frameLock_);
  placesSeen_ = serial;
  bool moved = false;
  for (auto& m : monitors_)
    for (const auto& s : streams)
      if (!m->made && s.node == m->portal.node && (s.x != m->portal.x || s.y != m->portal.y)) {
        m->portal.x = s.x, m->portal.y = s.y;
        moved = true;
      }
  if (moved) {
    ++layoutSerial_;
    frameArrived_.notify_all();
  }
}

std::vector<MonitorInfo> PipeWireCapture::monitors() {
  followPlaces();
  // The primary as the desktop has it now (KDE's order, GNOME's layout at its last change): the
  // user may have changed it since the session's start read it.
  const auto primary =
      facts_.places == DesktopFacts::Places::compositorOutputs ? outputOrder().primary() : portal_.primary();
  // A made monitor taken away is not listed, though its stream is until the capture connects anew:
  // no display may take its name or place meanwhile.
  std::optional<std::uint32_t> madeNode;
  {
    std::lock_guard g(madeLock_);
    if (made_) madeNode = made_->node;
  }
  std::lock_guard f(frameLock_);
  std::vector<MonitorInfo> out;
  std::set<std::uint32_t> taken;
  for (const auto& m : monitors_)
    if (m->made) taken.insert(m->made->id);
  for (std::size_t i = 0; i < monitors_.size(); ++i) {
    const auto& m = *monitors_[i];
    if (m.made && m.made->node != madeNode) continue;
    MonitorInfo info;
    // The monitor's own id, the same each time it is shared; by its place only where the desktop
    // does not say which monitor a stream shows.
    info.id = m.made ? m.made->id : m.portal.monitor.empty() ? std::uint32_t(i + 1) : displayIdFor(m.portal.monitor);
    while (!m.made && !taken.insert(info.id).second) ++info.id;
    info.name = m.made ? "Made monitor" : !m.portal.title.empty() ? m.portal.title : "Monitor " + std::to_string(i + 1);
    info.x = m.portal.x, info.y = m.portal.y, info.width = m.portal.width, info.height = m.portal.height;
    info.pixelWidth = m.pixelWidth, info.pixelHeight = m.pixelHeight;
    info.primary = primary && !m.made ? !m.portal.monitor.empty() && m.portal.monitor == *primary : m.portal.primary;
    info.refreshHz = m.maxFps;
    out.push_back(info);
  }
  // Where the desktop names no primary monitor, the one at its origin is the main one, else the first.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const MonitorInfo& m) { return m.primary; })) {
    auto at = std::find_if(out.begin(), out.end(), [](const MonitorInfo& m) { return m.x == 0 && m.y == 0; });
    (at != out.end() ? *at : out.front()).primary = true;
  }
  return out;
}

std::vector<PortalStream> PipeWireCapture::shownStreams() {
  followPlaces();
  if (portal_.generation() == generation_) {
    std::lock_guard f(frameLock_);
    std::vector<PortalStream> out;
    for (const auto& m : monitors_)
      if (!m->made) out.push_back(m->portal);
    if (!out.empty()) return out;
  }
  return portal_.streams();
}

}  // namespace platform::wayland
