#pragma once
// View models of the display switcher and the display-change badge: the host's
// displays as tiles laid out like its desktop.
//
// Threads: main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/input/Geometry.h"
#include "kit/protocol/DisplayList.h"

namespace vzclient::controls {

struct DisplayTileItem {
  std::uint32_t id = 0;
  std::string label;  // the name, with " (main)" for the host's main display
  zuzoze::Rect rect;  // in the map, at least 1 by 1
  bool current = false;
  bool picked = false;
};

struct DisplayMap {
  zuzoze::Size size;
  std::vector<DisplayTileItem> tiles;
};

enum class MapKind { switcher, badge };

DisplayMap displayMap(MapKind kind, const std::optional<zuzoze::DisplayList>& displays, bool heldSwitcher = false,
                      std::optional<std::uint32_t> switcherPick = std::nullopt);

std::string switcherTitle(const std::string& hostName);  // "Displays of <host>"
std::string switcherHint(const std::optional<zuzoze::DisplayList>& displays, bool heldSwitcher,
                         std::optional<std::uint32_t> switcherPick);
// Twice the widest tile, or 480 with no displays: the width of the previews the
// switcher asks for under "switcher".
std::int64_t switcherPreviewWidth(const std::optional<zuzoze::DisplayList>& displays);
// The badge's name beside the map, when the current display is listed.
std::optional<std::string> badgeName(const std::optional<zuzoze::DisplayList>& displays);

}  // namespace vzclient::controls
