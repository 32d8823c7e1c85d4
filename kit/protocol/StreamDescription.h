#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kit/protocol/StreamRegion.h"

namespace zuzoze {

// What the host is sending: in its welcome and in every "stream" message.
struct StreamDescription {
  std::string codec;
  std::int64_t width = 0;   // encoded picture, pixels
  std::int64_t height = 0;
  std::int64_t fps = 0;
  std::int64_t bitrate = 0;  // bits per second
  std::string source;
  double desktopWidth = 0;   // captured display's bounds, points
  double desktopHeight = 0;
  std::int64_t generation = 0;  // encoders made for this session
  std::optional<StreamRegion> region;  // absent: the whole display
  std::optional<bool> hdr;             // absent reads as off
  std::optional<bool> chroma444;

  // Width-to-height ratio of the whole display, when known.
  std::optional<double> displayAspect() const;

  bool operator==(const StreamDescription&) const = default;
};

void to_json(nlohmann::json& j, const StreamDescription& d);
void from_json(const nlohmann::json& j, StreamDescription& d);

}  // namespace zuzoze
