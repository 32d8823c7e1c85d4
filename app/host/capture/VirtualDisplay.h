#pragma once
// An extra display shaped like the client's view, streamed instead of a physical one.
// The host controller owns one for the life of the process; all calls come from the
// main thread (checked in development builds). On X11 it is a RandR monitor in room added to the framebuffer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/DesktopEnvironment.h"
#include "platform/VirtualMonitor.h"

namespace vzhost {

class VirtualDisplay {
 public:
  struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
  };
  struct Mode {
    int width = 0, pixelWidth = 0;  // points and pixels
    bool operator==(const Mode&) const = default;
  };
  using Create = std::function<std::unique_ptr<platform::VirtualMonitor>(const std::string& name, std::string* error)>;

  explicit VirtualDisplay(Create create);
  // Made by `desktop` (its makeMonitor).
  explicit VirtualDisplay(std::shared_ptr<platform::DesktopEnvironment> desktop);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Creates the display when there is none and gives it one mode of the asked pixel size
  // (even, at least 640 x 480); its display id, or nothing on failure. `scale`, the client's pixels
  // a point where the desktop shows monitors at a scale (GNOME), 1.5 included; 0: 2 with
  // `hiDPI`, else 1.
  std::optional<std::uint32_t> apply(int width, int height, bool hiDPI, int refreshRate, double scale = 0);
  // True when nothing (more) is to be done for the wanted mode; false after putting it in place,
  // or while the desktop is still giving the display the client's scale. A scale the desktop
  // would not take is logged once, and the display serves at the scale it has.
  bool settle();
  void remove();

  std::optional<Size> size() const { return size_; }
  // Why the last apply made no display, in the desktop's words; empty after one that did.
  const std::string& trouble() const { return trouble_; }
  std::optional<Mode> wantedMode() const { return wantedMode_; }
  // The largest pixel size, fixed when the display is made.
  std::optional<Size> maxPixels() const { return maxPixels_; }

  // The id of the virtual display while one exists; readable from any thread.
  static std::optional<std::uint32_t> activeID();

 private:
  Create create_;
  std::unique_ptr<platform::VirtualMonitor> display_;
  std::optional<Size> size_, maxPixels_;
  std::optional<Mode> wantedMode_;
  double scale_ = 1;           // asked of the desktop for the mode applied last
  bool scaleRefused_ = false;  // logged for the mode applied last
  std::string trouble_;
  static std::atomic<std::int64_t> active_;
};

}  // namespace vzhost
