#include "kit/protocol/PenState.h"

#include <algorithm>

#include "kit/protocol/Json.h"

namespace zuzoze {

PenSample PenSample::normalized() const {
  PenSample s = *this;
  s.tiltX = std::clamp<std::int8_t>(tiltX, -90, 90);
  s.tiltY = std::clamp<std::int8_t>(tiltY, -90, 90);
  s.twist = static_cast<std::uint16_t>(twist % 360);
  return s;
}

ZUZOZE_JSON_FIELDS(PenSample, json::field("x", &PenSample::x), json::field("y", &PenSample::y),
                   json::field("pressure", &PenSample::pressure), json::field("tiltX", &PenSample::tiltX),
                   json::field("tiltY", &PenSample::tiltY), json::field("twist", &PenSample::twist))

void to_json(Json& j, const PenState& s) {
  to_json(j, s.sample);  // the sample's keys stand beside the state's own
  json::putFields(j, s, json::field("inRange", &PenState::inRange), json::field("contact", &PenState::contact),
                  json::field("eraser", &PenState::eraser), json::field("barrel", &PenState::barrel),
                  json::field("index", &PenState::index));
}

void from_json(const Json& j, PenState& s) {
  PenSample sample;
  from_json(j, sample);
  s.sample = sample.normalized();
  json::getFields(j, s, json::field("inRange", &PenState::inRange), json::field("contact", &PenState::contact),
                  json::field("eraser", &PenState::eraser), json::field("barrel", &PenState::barrel),
                  json::field("index", &PenState::index));
}

}  // namespace zuzoze
