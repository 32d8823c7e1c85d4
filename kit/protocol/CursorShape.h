#pragma once
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "kit/protocol/Bytes.h"

namespace zuzoze {

// A host cursor picture. Cursor-position datagrams name it by `id`; the PNG
// (two pixels per point) travels only the first time an id is sent.
struct CursorShape {
  std::uint32_t id = 0;
  double width = 0;   // points
  double height = 0;
  double hotX = 0;    // hot spot from the top-left corner, points
  double hotY = 0;
  std::optional<Bytes> png;

  bool operator==(const CursorShape&) const = default;
};

void to_json(nlohmann::json& j, const CursorShape& c);
void from_json(const nlohmann::json& j, CursorShape& c);

}  // namespace zuzoze
