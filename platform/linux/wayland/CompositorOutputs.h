#pragma once
// The monitors as the compositor itself lists them to any client (wl_output, with
// zxdg_output_manager_v1's logical places and names where offered): where a desktop's portal hands
// over streams without their places or names (KDE Plasma) or with wrong ones (wlroots' portal
// before 0.7.1 puts every stream at 0,0), this says which monitor each stream shows.
#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/wayland/PortalStream.h"
#include "platform/linux/wayland/WaylandConnection.h"

struct wl_display;

namespace platform::wayland {

struct MonitorLayout;

// One round trip on the default queue of a connection of the caller's own within the time left:
// false when the compositor broke or did not answer.
bool roundTrip(wl_display* display, std::chrono::steady_clock::time_point deadline);

struct CompositorOutput {
  std::string name;  // the connector, as the compositor names it ("Virtual-1", "HDMI-A-1")
  int x = 0, y = 0, width = 0, height = 0;  // logical pixels
  std::string description;  // for people ("Dell Inc. 27\""); empty where the compositor gives none
  int pixelWidth = 0, pixelHeight = 0;  // its mode as it shows it (turned); finer on a scaled output
  bool primary = false;  // first in the desktop's own order of its outputs (KDE's), where it keeps one
  bool operator==(const CompositorOutput&) const = default;
};

// The compositor of WAYLAND_DISPLAY's outputs now, in its order; empty when it cannot be reached
// or does not answer within `limit`. On a queue of its own on `link`'s connection: callable from
// any thread.
std::vector<CompositorOutput> compositorOutputs(WaylandLink& link,
                                                std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Gives each stream its monitor's place and name from `outputs`. A stream keeps its own place
// only where every stream's place is distinct and is an output's of the stream's size; otherwise the streams are the
// outputs in the compositor's order, each taken by the first unmatched output of its size. A
// stream sized in its output's pixels (KDE's, of a scaled output) fits it too and takes its
// logical size. A stream no output fits keeps what it had.
void placeStreams(std::vector<PortalStream>& streams, const std::vector<CompositorOutput>& outputs);

// The outputs as the desktop's layout: their names, places and the primary one.
MonitorLayout layoutOf(const std::vector<CompositorOutput>& outputs);

}  // namespace platform::wayland
