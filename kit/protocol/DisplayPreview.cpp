#include "kit/protocol/DisplayPreview.h"

#include <algorithm>

#include "kit/protocol/Json.h"

namespace zuzoze {

std::int64_t DisplayPreviewRequest::effectiveMaxWidth() const {
  return maxWidth ? std::clamp<std::int64_t>(*maxWidth, 32, 640) : 320;
}

std::int64_t DisplayPreviewRequest::effectiveIntervalMs() const {
  return intervalMs ? std::clamp<std::int64_t>(*intervalMs, 500, 10000) : 1000;
}

ZUZOZE_JSON_FIELDS(DisplayPreviewRequest, json::field("enabled", &DisplayPreviewRequest::enabled),
                   json::field("maxWidth", &DisplayPreviewRequest::maxWidth),
                   json::field("intervalMs", &DisplayPreviewRequest::intervalMs))

ZUZOZE_JSON_FIELDS(DisplayPreview, json::field("id", &DisplayPreview::id), json::field("width", &DisplayPreview::width),
                   json::field("height", &DisplayPreview::height), json::field("jpeg", &DisplayPreview::jpeg))

}  // namespace zuzoze
