#pragma once
// The scale of the monitor GNOME's compositor made for the host's virtual display: a client that
// shows two pixels a point gets it at scale 2, as a HiDPI laptop's own monitor is, so that the
// desktop draws windows and text there at their size rather than at half. Set through GNOME's
// display configuration as a temporary change, which goes with the monitor.
#include <chrono>
#include <string>

namespace platform::wayland {

// Waits up to `wait` for the made monitor of `width` x `height` pixels to be listed, then gives it
// `scale` where its mode offers that scale; false with the reason otherwise. It blocks: off the
// main thread.
bool scaleMadeMonitor(int width, int height, double scale, std::chrono::milliseconds wait, std::string* error);

}  // namespace platform::wayland
