#include "kit/protocol/DisplayList.h"

#include <algorithm>

#include "kit/protocol/Json.h"

namespace zuzoze {

bool leavesVirtualDisplay(std::span<const DisplayInfo> displays, std::uint32_t choosing) {
  if (std::none_of(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.isVirtual(); })) return false;
  return std::any_of(displays.begin(), displays.end(),
                     [choosing](const DisplayInfo& d) { return d.id == choosing && !d.isVirtual(); });
}

ZUZOZE_JSON_FIELDS(DisplayInfo, json::field("id", &DisplayInfo::id), json::field("name", &DisplayInfo::name),
                   json::field("x", &DisplayInfo::x), json::field("y", &DisplayInfo::y),
                   json::field("width", &DisplayInfo::width), json::field("height", &DisplayInfo::height),
                   json::field("primary", &DisplayInfo::primary), json::field("virtual", &DisplayInfo::virtualDisplay))

ZUZOZE_JSON_FIELDS(DisplayList, json::field("displays", &DisplayList::displays),
                   json::field("current", &DisplayList::current))

}  // namespace zuzoze
