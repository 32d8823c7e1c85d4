#pragma once
// The scale of the monitor GNOME's compositor made for the host's virtual display: a client that
// shows two pixels a point gets it at scale 2, as a HiDPI laptop's own monitor is, so that the
// desktop draws windows and text there at their size rather than at half. Set through GNOME's
// display configuration as a temporary change, which goes with the monitor.
#include <chrono>
#include <functional>
#include <string>

namespace platform::wayland {

// Waits up to `wait` for the made monitor of `width` x `height` pixels to be listed, then gives it
// `scale` where its mode offers that scale; false with the reason otherwise, or once `cancelled`
// says it is no longer wanted. `perPoint`: its pixels per point of the desktop's layout, as the
// desktop has it listed once listed. It blocks: off the main thread.
bool scaleMadeMonitor(int width, int height, double scale, std::chrono::milliseconds wait,
                      const std::function<bool()>& cancelled, double* perPoint, std::string* error);

// Waits up to `wait` until the desktop no longer lists a made monitor of `width` x `height`
// pixels; false where it still does then. It blocks: off the main thread.
bool madeMonitorUnlisted(int width, int height, std::chrono::milliseconds wait);

}  // namespace platform::wayland
