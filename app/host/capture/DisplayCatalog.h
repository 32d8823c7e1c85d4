#pragma once
// The host's displays (RandR monitors, or synthetic test displays), and small still pictures
// of them for the client's display picker.
#include <QImage>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DesktopEnvironment.h"
#include "kit/input/Geometry.h"
#include "kit/protocol/Bytes.h"
#include "kit/protocol/Viewport.h"

namespace vzhost {

struct HostDisplay {
  std::uint32_t id = 0;  // the monitor's id (test displays 9001 and up, the synthetic virtual display 9100)
  std::string name;
  zuzoze::Rect frame;      // global display coordinates, points (pixels on X11)
  bool primary = false;
  zuzoze::Size pixelSize;
  bool isReal = true;
  bool virtualDisplay = false;  // this application's virtual display, or the synthetic one
  std::optional<int> refreshRate;  // hertz, from RandR; absent when unknown
  bool operator==(const HostDisplay&) const = default;
};

// The host's displays as one owner asks for them again and again (a session: its display
// watch, choice, list and cursor): the backend keeps what it reads them through for the
// owner's life (on X11 one connection). Any thread; one question at a time.
class DisplaySet {
 public:
  virtual ~DisplaySet() = default;
  // As DisplayCatalog::list.
  virtual std::vector<HostDisplay> list(int testDisplays) = 0;
};

class DisplayCatalog {
 public:
  // Set on the main thread while a virtual display is wanted and test displays are in use.
  static std::optional<zuzoze::Viewport> testVirtual;
  // The id of this application's virtual display while it exists; set by the virtual display.
  static std::function<std::optional<std::uint32_t>()> activeVirtualID;

  // testDisplays > 0: only synthetic displays (sized after the desktop's primary monitor);
  // otherwise the monitors of `desktop`. Empty when there is none.
  static std::vector<HostDisplay> list(int testDisplays, platform::DesktopEnvironment& desktop);
  // The displays of `desktop` for one owner that asks often; none while opening the screen would
  // wait for the desktop's grant.
  static std::shared_ptr<DisplaySet> open(std::shared_ptr<platform::DesktopEnvironment> desktop);
};

class DisplayPreviewer {
 public:
  // A dark plate of the hue with the name on it; null image only when it cannot be made.
  static QImage plate(const std::string& name, int width, int height, double hue);
  // A still picture of the display at most maxWidth wide, cursor drawn; the plate when the
  // display is not real or cannot be read.
  static QImage picture(const HostDisplay& display, int maxWidth, platform::DesktopEnvironment& desktop);
  static std::optional<zuzoze::Bytes> jpeg(const QImage& image, double quality);
  // The preview size: width min(maxWidth, pixel width), at least 32, even; height by aspect, at least 16.
  static std::pair<int, int> previewSize(const HostDisplay& display, int maxWidth);
};

}  // namespace vzhost
