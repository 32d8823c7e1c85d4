#include "kit/protocol/DisplayList.h"

#include <algorithm>

#include "kit/protocol/Json.h"

namespace zuzoze {

bool leavesVirtualDisplay(std::span<const DisplayInfo> displays, std::uint32_t choosing) {
  if (std::none_of(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.isVirtual(); }))
    return false;
  return std::any_of(displays.begin(), displays.end(),
                     [choosing](const DisplayInfo& d) { return d.id == choosing && !d.isVirtual(); });
}

void to_json(Json& j, const DisplayInfo& d) {
  j = Json::object();
  json::put(j, "id", d.id);
  json::put(j, "name", d.name);
  json::put(j, "x", d.x);
  json::put(j, "y", d.y);
  json::put(j, "width", d.width);
  json::put(j, "height", d.height);
  json::put(j, "primary", d.primary);
  json::put(j, "virtual", d.virtualDisplay);
}

void from_json(const Json& j, DisplayInfo& d) {
  json::expectObject(j);
  d.id = json::get<std::uint32_t>(j, "id");
  d.name = json::get<std::string>(j, "name");
  d.x = json::get<double>(j, "x");
  d.y = json::get<double>(j, "y");
  d.width = json::get<double>(j, "width");
  d.height = json::get<double>(j, "height");
  d.primary = json::get<bool>(j, "primary");
  d.virtualDisplay = json::getOptional<bool>(j, "virtual");
}

void to_json(Json& j, const DisplayList& l) {
  j = Json::object();
  json::put(j, "displays", l.displays);
  json::put(j, "current", l.current);
}

void from_json(const Json& j, DisplayList& l) {
  json::expectObject(j);
  l.displays = json::get<std::vector<DisplayInfo>>(j, "displays");
  l.current = json::get<std::uint32_t>(j, "current");
}

}  // namespace zuzoze
