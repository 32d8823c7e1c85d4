#include "app/client/controls/DisplayMap.h"

#include <algorithm>

#include "base/ThreadRole.h"
#include "kit/input/DisplayArrangement.h"

namespace vzclient::controls {
namespace {

std::string label(const zuzoze::DisplayInfo& d) { return d.primary ? d.name + " (main)" : d.name; }

}  // namespace

DisplayMap displayMap(MapKind kind, const std::optional<zuzoze::DisplayList>& displays, bool heldSwitcher,
                      std::optional<std::uint32_t> switcherPick) {
  VZ_MAIN_THREAD();
  const bool switcher = kind == MapKind::switcher;
  std::vector<zuzoze::Rect> frames;
  std::optional<zuzoze::Rect> unite;
  if (displays)
    for (const auto& d : displays->displays) {
      zuzoze::Rect f{d.x, d.y, d.width, d.height};
      frames.push_back(f);
      if (!unite) {
        unite = f;
      } else {
        const double x0 = std::min(unite->minX(), f.minX()), y0 = std::min(unite->minY(), f.minY());
        const double x1 = std::max(unite->maxX(), f.maxX()), y1 = std::max(unite->maxY(), f.maxY());
        unite = zuzoze::Rect{x0, y0, x1 - x0, y1 - y0};
      }
    }
  const double w = switcher ? 520 : 150;
  double h = switcher ? 200 : 60;
  if (unite && unite->width > 0) {
    h = unite->height * w / unite->width + (switcher ? 12 : 0);
    h = switcher ? std::clamp(h, 110.0, 260.0) : std::clamp(h, 36.0, 110.0);
  }
  DisplayMap map;
  map.size = {w, h};
  auto rects = zuzoze::DisplayArrangement::fit(frames, map.size, switcher ? 6 : 2, switcher ? 10 : 4);
  for (std::size_t i = 0; i < rects.size() && displays && i < displays->displays.size(); ++i) {
    const auto& d = displays->displays[i];
    auto r = rects[i];
    r.width = std::max(r.width, 1.0);
    r.height = std::max(r.height, 1.0);
    map.tiles.push_back({d.id, label(d), r, d.id == displays->current, heldSwitcher && switcherPick == d.id});
  }
  return map;
}

std::string switcherTitle(const std::string& hostName) { return "Displays of " + hostName; }

std::string switcherHint(const std::optional<zuzoze::DisplayList>& displays, bool heldSwitcher,
                         std::optional<std::uint32_t> switcherPick) {
  VZ_MAIN_THREAD();
  if (!heldSwitcher)
    return "Hold Ctrl+Alt and press ← or → to pick one, as with Alt+Tab. Moving the pointer off an edge with a display "
           "beyond it switches too.";
  std::string name;
  if (displays)
    for (const auto& d : displays->displays)
      if (switcherPick == d.id) {
        name = d.name;
        break;
      }
  // Compared without a temporary optional: GCC 12 warns it may be read uninitialised.
  const bool staying = displays ? (switcherPick && *switcherPick == displays->current) : !switcherPick;
  if (staying) return "Keep Ctrl+Alt held and press ← or → to pick a display; let go to stay on " + name + ".";
  return "Let go of Ctrl+Alt to switch to " + name + ".";
}

std::int64_t switcherPreviewWidth(const std::optional<zuzoze::DisplayList>& displays) {
  VZ_MAIN_THREAD();
  if (!displays || displays->displays.empty()) return 480;
  double widest = 0;
  for (const auto& t : displayMap(MapKind::switcher, displays).tiles) widest = std::max(widest, t.rect.width);
  return static_cast<std::int64_t>(widest * 2);
}

std::optional<std::string> badgeName(const std::optional<zuzoze::DisplayList>& displays) {
  VZ_MAIN_THREAD();
  if (!displays) return std::nullopt;
  for (const auto& d : displays->displays)
    if (d.id == displays->current) return label(d);
  return std::nullopt;
}

}  // namespace vzclient::controls
