#pragma once
// View models of the window picker and the magnifier navigator.
//
// Threads: main thread only.
#include <QRectF>
#include <QSizeF>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/client/common/PlimClock.h"
#include "kit/input/ViewZoom.h"
#include "kit/protocol/DisplayList.h"
#include "kit/protocol/WindowList.h"

namespace vzclient::controls {

inline constexpr double windowListSeconds = 2.0;

struct WindowRow {
  std::uint64_t id = 0;
  std::string symbol;   // "macwindow", or the minimized one
  std::string first;    // the title, or the application when untitled
  std::string second;   // the application, when it adds something
  std::optional<std::string> display;  // the host display, when worth naming
  bool focused = false;
  bool picked = false;

  bool operator==(const WindowRow&) const = default;
};

// The display a window is on, named only when the host has two or more and it
// is not the one streamed.
std::optional<std::string> windowDisplayName(const zuzoze::WindowInfo& window,
                                             const std::optional<zuzoze::DisplayList>& displays);
std::vector<WindowRow> windowRows(const std::vector<zuzoze::WindowInfo>& windows,
                                  const std::optional<zuzoze::DisplayList>& displays,
                                  std::optional<std::uint64_t> picked);
std::string windowPickerTitle(const std::string& hostName);  // "Windows of <host>"
double windowListHeight(std::size_t count);                  // at most 360 points

// Asks the host for its window list now and every 2 s while the card is up.
class WindowListRefresh {
 public:
  // `ask` puts one "listWindows" message into the session's outbox when the
  // host has the feature; the refresh stops when this object goes.
  WindowListRefresh(std::shared_ptr<PlimClock> clock, std::function<void()> ask);

 private:
  void tick();
  std::shared_ptr<PlimClock> clock_;
  std::function<void()> ask_;
  std::unique_ptr<PlimTimer> timer_;
};

// Magnifier navigator geometry, in the overview's own points.
struct Navigator {
  QSizeF size;     // 200 wide
  QRectF frame;    // the part of the display in view, at least 6 by 6
  std::string label;
  static Navigator make(const zuzoze::ViewZoom& zoom, double aspect);
};

inline constexpr const char* navigatorHelp =
    "The part of the display in view. Click for the whole display; pinch to change.";

}  // namespace vzclient::controls
