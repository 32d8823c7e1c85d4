#include "app/client/controls/PickerNavigator.h"

#include <algorithm>

#include "app/client/controls/SessionControls.h"
#include "base/ThreadRole.h"

namespace vzclient::controls {

std::optional<std::string> windowDisplayName(const zuzoze::WindowInfo& window,
                                             const std::optional<zuzoze::DisplayList>& displays) {
  VZ_MAIN_THREAD();
  if (!displays || displays->displays.size() < 2 || !window.display || *window.display == displays->current)
    return std::nullopt;
  for (const auto& d : displays->displays)
    if (d.id == *window.display) return d.name;
  return std::nullopt;
}

std::vector<WindowRow> windowRows(const std::vector<zuzoze::WindowInfo>& windows,
                                  const std::optional<zuzoze::DisplayList>& displays,
                                  std::optional<std::uint64_t> picked) {
  VZ_MAIN_THREAD();
  std::vector<WindowRow> rows;
  for (const auto& w : windows) {
    WindowRow row;
    row.id = w.id;
    row.symbol = w.minimized.value_or(false) ? "arrow.down.right.and.arrow.up.left" : "macwindow";
    row.first = w.label();
    if (!w.title.empty() && !w.app.empty() && w.app != w.title) row.second = w.app;
    row.display = windowDisplayName(w, displays);
    row.focused = w.focused.value_or(false);
    row.picked = picked && *picked == w.id;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string windowPickerTitle(const std::string& hostName) { return "Windows of " + hostName; }

double windowListHeight(std::size_t count) { return std::min(static_cast<double>(count) * 42, 360.0); }

WindowListRefresh::WindowListRefresh(std::shared_ptr<PlimClock> clock, std::function<void()> ask)
    : clock_(std::move(clock)), ask_(std::move(ask)) {
  VZ_MAIN_THREAD();
  tick();
}

void WindowListRefresh::tick() {
  ask_();
  timer_ = clock_->after(windowListSeconds, [this] { tick(); });
}

Navigator Navigator::make(const zuzoze::ViewZoom& zoom, double aspect) {
  VZ_MAIN_THREAD();
  const double w = 200, h = 200 / std::max(aspect, 0.1);
  Navigator n;
  n.size = {w, h};
  n.frame = {zoom.x * w, zoom.y * h, std::max(w / zoom.scale, 6.0), std::max(h / zoom.scale, 6.0)};
  n.label = magnification(zoom.scale);
  return n;
}

}  // namespace vzclient::controls
