#include "kit/input/PenState.h"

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

void to_json(Json& j, const PenSample& s) {
  if (!j.is_object()) j = Json::object();
  json::put(j, "x", s.x);
  json::put(j, "y", s.y);
  json::put(j, "pressure", s.pressure);
  json::put(j, "tiltX", s.tiltX);
  json::put(j, "tiltY", s.tiltY);
  json::put(j, "twist", s.twist);
}

void from_json(const Json& j, PenSample& s) {
  json::expectObject(j);
  s.x = json::get<std::uint16_t>(j, "x");
  s.y = json::get<std::uint16_t>(j, "y");
  s.pressure = json::get<std::uint16_t>(j, "pressure");
  s.tiltX = json::get<std::int8_t>(j, "tiltX");
  s.tiltY = json::get<std::int8_t>(j, "tiltY");
  s.twist = json::get<std::uint16_t>(j, "twist");
}

void to_json(Json& j, const PenState& s) {
  j = Json::object();
  to_json(j, s.sample);
  json::put(j, "inRange", s.inRange);
  json::put(j, "contact", s.contact);
  json::put(j, "eraser", s.eraser);
  json::put(j, "barrel", s.barrel);
  json::put(j, "index", s.index);
}

void from_json(const Json& j, PenState& s) {
  PenSample sample;
  from_json(j, sample);
  s.sample = sample.normalized();
  s.inRange = json::get<bool>(j, "inRange");
  s.contact = json::get<bool>(j, "contact");
  s.eraser = json::get<bool>(j, "eraser");
  s.barrel = json::get<bool>(j, "barrel");
  s.index = json::getOptional<std::uint16_t>(j, "index");
}

}  // namespace zuzoze
