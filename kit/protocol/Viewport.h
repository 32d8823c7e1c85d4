#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// The client view's size, in its hello and whenever it changes.
struct Viewport {
  std::int64_t width = 0;   // device pixels
  std::int64_t height = 0;
  double scale = 0;         // device pixels per point
  std::string layout;       // "window" or "fullscreen"

  bool operator==(const Viewport&) const = default;
};

void to_json(nlohmann::json& j, const Viewport& v);
void from_json(const nlohmann::json& j, Viewport& v);

}  // namespace zuzoze
