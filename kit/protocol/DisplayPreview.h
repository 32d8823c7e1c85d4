#pragma once
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "kit/protocol/Bytes.h"

namespace zuzoze {

// Turns the periodic display previews on or off; each request replaces the last.
struct DisplayPreviewRequest {
  bool enabled = false;
  std::optional<std::int64_t> maxWidth;    // pixels
  std::optional<std::int64_t> intervalMs;

  // What the host uses, never the raw fields: clamped, with defaults.
  std::int64_t effectiveMaxWidth() const;    // 320; 32...640
  std::int64_t effectiveIntervalMs() const;  // 1000; 500...10000

  bool operator==(const DisplayPreviewRequest&) const = default;
};

// One JPEG picture of one host display.
struct DisplayPreview {
  std::uint32_t id = 0;  // DisplayInfo::id
  std::int64_t width = 0;
  std::int64_t height = 0;
  Bytes jpeg;

  bool operator==(const DisplayPreview&) const = default;
};

void to_json(nlohmann::json& j, const DisplayPreviewRequest& r);
void from_json(const nlohmann::json& j, DisplayPreviewRequest& r);
void to_json(nlohmann::json& j, const DisplayPreview& p);
void from_json(const nlohmann::json& j, DisplayPreview& p);

}  // namespace zuzoze
