#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// One host display; frame in the host's global display space, points.
struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  double x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
  std::optional<bool> virtualDisplay;  // wire key "virtual"; false and absent both mean not virtual

  bool isVirtual() const { return virtualDisplay.value_or(false); }

  bool operator==(const DisplayInfo&) const = default;
};

// Body of "displays".
struct DisplayList {
  std::vector<DisplayInfo> displays;
  std::uint32_t current = 0;  // the display streamed now

  bool operator==(const DisplayList&) const = default;
};

// True when `displays` holds a virtual display and choosing `id` picks a
// display that is not virtual: the session would leave its virtual display.
bool leavesVirtualDisplay(std::span<const DisplayInfo> displays, std::uint32_t choosing);

void to_json(nlohmann::json& j, const DisplayInfo& d);
void from_json(const nlohmann::json& j, DisplayInfo& d);
void to_json(nlohmann::json& j, const DisplayList& l);
void from_json(const nlohmann::json& j, DisplayList& l);

}  // namespace zuzoze
