#include "platform/linux/wayland/LayoutWatch.h"

#include "platform/linux/wayland/CompositorOutputs.h"
#include "platform/linux/wayland/StreamMotion.h"

namespace platform::wayland {

namespace {
// How long the monitor layout may take to be read, off the main thread.
constexpr int kLayoutMs = 2000;
// How often the compositor's own outputs are read again while sharing, where they are the layout.
constexpr auto kOutputsReread = std::chrono::seconds(2);
}  // namespace

LayoutWatch::LayoutWatch(const DesktopFacts& facts, std::shared_ptr<WaylandLink> link)
    : facts_(facts), link_(std::move(link)) {}

MonitorLayout LayoutWatch::read(DBusConnection* conn) {
  if (facts_.places == DesktopFacts::Places::compositorOutputs)
    return layoutOf(compositorOutputs(*link_, std::chrono::milliseconds(kLayoutMs)));
  const auto made = [&] {
    std::lock_guard g(lock_);
    return madeMonitor_;
  }();
  return displayConfigLayout(conn, made, kLayoutMs);
}

void LayoutWatch::start(DBusConnection* conn, std::vector<PortalStream>& streams) {
  const auto monitors = read(conn);
  // Where the portal hands streams over without their places (KDE) or with wrong ones.
  if (facts_.places == DesktopFacts::Places::compositorOutputs)
    placeStreams(streams, compositorOutputs(*link_, std::chrono::milliseconds(kLayoutMs)));
  nameStreams(monitors, streams);
  for (auto& stream : streams) {
    const auto scale = monitors.scales.find(stream.monitor);
    stream.motionScale =
        motionScale(facts_, monitors.logical, scale != monitors.scales.end() ? std::optional(scale->second) : std::nullopt);
  }
  std::lock_guard g(lock_);
  leftOut_ = leftOutOf(monitors.connectors, streams);
  primary_.reset();
  due_ = false;
  readAt_ = std::chrono::steady_clock::now();
}

void LayoutWatch::changed() {
  std::lock_guard g(lock_);
  due_ = true;
}
void LayoutWatch::forget() {
  std::lock_guard g(lock_);
  due_ = false;
}

bool LayoutWatch::due() {
  std::lock_guard g(lock_);
  const auto now = std::chrono::steady_clock::now();
  if (facts_.places == DesktopFacts::Places::compositorOutputs && now - readAt_ >= kOutputsReread) due_ = true;
  if (!std::exchange(due_, false)) return false;
  readAt_ = now;
  return true;
}

void LayoutWatch::apply(const MonitorLayout& now, std::vector<PortalStream>& streams) {
  std::lock_guard g(lock_);
  leftOut_ = leftOutOf(now.connectors, streams);
  // The user may have made another monitor primary; a layout not read says nothing of it.
  if (!now.connectors.empty()) primary_ = now.primary;
  // Or moved one: input and the display list go by its place now.
  if (followPlaces(now, streams)) ++placesSerial_;
}

std::vector<std::string> LayoutWatch::leftOut() {
  std::lock_guard g(lock_);
  return leftOut_;
}
std::optional<std::string> LayoutWatch::primary() {
  std::lock_guard g(lock_);
  return primary_;
}
std::uint64_t LayoutWatch::placesSerial() {
  std::lock_guard g(lock_);
  return placesSerial_;
}

void LayoutWatch::setMadeMonitor(std::optional<std::pair<int, int>> size) {
  std::lock_guard g(lock_);
  madeMonitor_ = size;
}

}  // namespace platform::wayland
