#pragma once
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// A part of the streamed display in fractions of its size, origin top left.
struct StreamRegion {
  double x = 0, y = 0, width = 1, height = 1;

  static const StreamRegion whole;

  // Brought into the display; absent stands for the whole display (a region
  // covering at least 0.999 of both sides counts as whole, and so does any
  // non-finite value).
  std::optional<StreamRegion> normalized() const;

  bool operator==(const StreamRegion&) const = default;
};
inline constexpr StreamRegion StreamRegion::whole{0, 0, 1, 1};

void to_json(nlohmann::json& j, const StreamRegion& r);
void from_json(const nlohmann::json& j, StreamRegion& r);

}  // namespace zuzoze
