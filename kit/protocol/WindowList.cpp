#include "kit/protocol/WindowList.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

void to_json(Json& j, const WindowInfo& w) {
  j = Json::object();
  json::put(j, "id", w.id);
  json::put(j, "title", w.title);
  json::put(j, "app", w.app);
  json::put(j, "display", w.display);
  json::put(j, "focused", w.focused);
  json::put(j, "minimized", w.minimized);
}

void from_json(const Json& j, WindowInfo& w) {
  json::expectObject(j);
  w.id = json::get<std::uint64_t>(j, "id");
  w.title = json::get<std::string>(j, "title");
  w.app = json::get<std::string>(j, "app");
  w.display = json::getOptional<std::uint32_t>(j, "display");
  w.focused = json::getOptional<bool>(j, "focused");
  w.minimized = json::getOptional<bool>(j, "minimized");
}

void to_json(Json& j, const WindowList& l) {
  j = Json::object();
  json::put(j, "windows", l.windows);
}

void from_json(const Json& j, WindowList& l) {
  json::expectObject(j);
  l.windows = json::get<std::vector<WindowInfo>>(j, "windows");
}

}  // namespace zuzoze
