#pragma once
// A monitor the compositor made for the host (a virtual monitor), as the capture takes it. Its
// stream is on the default PipeWire remote (the portal's remote shows only what the user shared),
// it takes the size the capture asks for in the format negotiation, and it is listed right of the
// shared monitors.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace platform::wayland {

struct MadeMonitor {
  std::uint32_t id = 0;    // its display id
  std::uint32_t node = 0;  // the PipeWire node
  int width = 0, height = 0;  // in pixels: what the capture asks the compositor for
  // To a point in points from its top-left corner, as the desktop places it, fractions kept.
  std::function<void(double x, double y)> pointerMotion;
  // How many of those calls the compositor refused since the last look; `why` its last reason.
  std::function<std::size_t(std::string* why)> takeRefusals;
  // Its pixels per point of the desktop now: 1 until the desktop shows it at a scale (in GNOME's
  // logical layout; its physical layout counts pixels). Shared by every copy.
  std::shared_ptr<std::atomic<double>> perPoint = std::make_shared<std::atomic<double>>(1.0);
};

// Where a made monitor goes: the capture and the portal session of the desktop it was made on.
// From any thread.
class MadeMonitorSink {
 public:
  // Adds the made monitor to the captured ones, replaces it, or (nothing) takes it away; the
  // capture connects anew.
  virtual void setMadeMonitor(std::optional<MadeMonitor> monitor) = 0;
  // Out of the capture (not listed, not streamed) while the compositor still has it: the portal
  // session keeps it apart from the user's monitors until madeMonitorGone().
  virtual void unlistMadeMonitor() = 0;
  virtual void madeMonitorGone() = 0;
  // Its pixels per point changed: its listing did.
  virtual void madeMonitorScaled() = 0;
  // The capture has the listed one's stream, at the size the compositor gave it.
  virtual bool madeMonitorStreamed() = 0;

 protected:
  ~MadeMonitorSink() = default;
};

// Where the made monitor is, between the capture, which places it right of the shared monitors
// at its pixel size, and the desktop, which has it at its size in points there.
struct MadePlace {
  double x = 0, y = 0;  // its top-left corner, the same in both
  int pixelWidth = 0, pixelHeight = 0;
  double perPoint = 1;

  double width() const { return pixelWidth / perPoint; }
  double height() const { return pixelHeight / perPoint; }
  // Whether a point of the desktop, or of the capture, is on it.
  bool onDesktop(double px, double py) const { return px >= x && py >= y && px < x + width() && py < y + height(); }
  bool inCapture(double px, double py) const { return px >= x && py >= y && px < x + pixelWidth && py < y + pixelHeight; }
  // A point on it from the desktop's coordinates to the capture's and back; others stay.
  std::pair<double, double> toCapture(double px, double py) const;
  std::pair<double, double> toDesktop(double px, double py) const;
};

}  // namespace platform::wayland
