#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "kit/protocol/Bytes.h"

namespace zuzoze {

// Asks once for a picture of one host window.
struct WindowPreviewRequest {
  std::uint64_t id = 0;  // WindowInfo::id
  std::optional<std::int64_t> maxEdge;

  // Longest side the host makes: 320 when absent, else clamped to 64...320.
  std::int64_t edge() const;

  bool operator==(const WindowPreviewRequest&) const = default;
};

// The answer to one window request: a JPEG, or none (the unavailable form).
// Width and height are written only with a picture and read as 0 without.
struct WindowPreview {
  std::uint64_t id = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<Bytes> jpeg;

  static constexpr std::size_t maxJPEG = 65536;

  static WindowPreview unavailable(std::uint64_t id) { return WindowPreview{id, 0, 0, std::nullopt}; }
  bool acceptable() const { return !jpeg || jpeg->size() <= maxJPEG; }

  bool operator==(const WindowPreview&) const = default;
};

void to_json(nlohmann::json& j, const WindowPreviewRequest& r);
void from_json(const nlohmann::json& j, WindowPreviewRequest& r);
void to_json(nlohmann::json& j, const WindowPreview& p);
void from_json(const nlohmann::json& j, WindowPreview& p);

}  // namespace zuzoze
