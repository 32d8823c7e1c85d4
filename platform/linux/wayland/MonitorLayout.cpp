#include "platform/linux/wayland/MonitorLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/linux/wayland/PortalBus.h"

namespace platform::wayland {

namespace {

std::vector<std::string> strings(DBusMessageIter* spec) {
  std::vector<std::string> out;
  for (DBusMessageIter f = *spec; dbus_message_iter_get_arg_type(&f) == DBUS_TYPE_STRING; dbus_message_iter_next(&f)) {
    const char* text = nullptr;
    dbus_message_iter_get_basic(&f, &text);
    out.emplace_back(text ? text : "");
  }
  return out;
}

// A monitor's current mode's size, from its list of modes (id, width, height, ..., properties).
std::optional<std::pair<int, int>> currentSize(DBusMessageIter modes) {
  std::optional<std::pair<int, int>> size;
  DBusMessageIter list;
  if (dbus_message_iter_get_arg_type(&modes) != DBUS_TYPE_ARRAY) return size;
  dbus_message_iter_recurse(&modes, &list);
  for (; dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&list)) {
    DBusMessageIter f;
    dbus_message_iter_recurse(&list, &f);
    int w = 0, h = 0;
    bool current = false;
    for (int i = 0; dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_INVALID; ++i, dbus_message_iter_next(&f)) {
      if (i == 1 && dbus_message_iter_get_arg_type(&f) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(&f, &w);
      if (i == 2 && dbus_message_iter_get_arg_type(&f) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(&f, &h);
      if (dbus_message_iter_get_arg_type(&f) == DBUS_TYPE_ARRAY && dbus_message_iter_get_element_type(&f) == DBUS_TYPE_DICT_ENTRY)
        dbus::forEachOption(&f, [&](const std::string& key, DBusMessageIter* v) {
          dbus_bool_t b = false;
          if (key == "is-current" && dbus_message_iter_get_arg_type(v) == DBUS_TYPE_BOOLEAN) dbus_message_iter_get_basic(v, &b);
          current = current || b;
        });
    }
    if (current) size = std::pair{w, h};
  }
  return size;
}

}  // namespace

MonitorLayout displayConfigLayout(DBusConnection* conn, std::optional<std::pair<int, int>> made, int timeoutMs) {
  MonitorLayout out;
  const dbus::Message reply =
      portal::call(conn, kDisplayConfig, "/org/gnome/Mutter/DisplayConfig", kDisplayConfig, "GetCurrentState", {}, timeoutMs);
  if (!reply) return out;
  // (serial, monitors, logical monitors, properties). A monitor is ((connector, vendor, product,
  // serial), modes, properties), each mode (id, width, height, ...); a logical monitor's fifth
  // field lists its monitors' (connector, ...).
  std::string ours;  // the made monitor's connector
  DBusMessageIter it, list;
  if (!dbus_message_iter_init(reply.get(), &it) || !dbus_message_iter_next(&it) ||
      dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
    return out;
  dbus_message_iter_recurse(&it, &list);
  for (; dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&list)) {
    DBusMessageIter monitor, spec, modes;
    dbus_message_iter_recurse(&list, &monitor);
    dbus_message_iter_recurse(&monitor, &spec);
    modes = monitor;
    dbus_message_iter_next(&modes);
    const auto names = strings(&spec);
    if (ours.empty() && made && names.size() >= 3 && names[2] == "Virtual remote monitor" && currentSize(modes) == made)
      ours = names[0];
    DBusMessageIter properties = modes;
    if (!names.empty() && dbus_message_iter_next(&properties) &&
        dbus_message_iter_get_arg_type(&properties) == DBUS_TYPE_ARRAY)
      dbus::forEachOption(&properties, [&](const std::string& key, DBusMessageIter* v) {
        const char* title = nullptr;
        if (key == "display-name" && dbus_message_iter_get_arg_type(v) == DBUS_TYPE_STRING) {
          dbus_message_iter_get_basic(v, &title);
          if (title && *title) out.titles[names[0]] = std::string(title, ::strnlen(title, 256));
        }
      });
  }
  if (dbus_message_iter_next(&it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&it, &list);
    for (; dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&list)) {
      DBusMessageIter field, monitors;
      dbus_message_iter_recurse(&list, &field);
      const DBusMessageIter first = field;
      // (x, y, scale, transform, primary, monitors, properties)
      dbus_bool_t primary = false;
      double scale = 1;
      for (int i = 0; i < 5; ++i) {
        if (i == 2 && dbus_message_iter_get_arg_type(&field) == DBUS_TYPE_DOUBLE) dbus_message_iter_get_basic(&field, &scale);
        if (i == 4 && dbus_message_iter_get_arg_type(&field) == DBUS_TYPE_BOOLEAN) dbus_message_iter_get_basic(&field, &primary);
        dbus_message_iter_next(&field);
      }
      if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_ARRAY) continue;
      std::vector<std::string> connectors;
      dbus_message_iter_recurse(&field, &monitors);
      for (; dbus_message_iter_get_arg_type(&monitors) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&monitors)) {
        DBusMessageIter spec;
        dbus_message_iter_recurse(&monitors, &spec);
        if (auto names = strings(&spec); !names.empty() && names[0] != ours) connectors.push_back(names[0]);
      }
      if (connectors.empty()) continue;
      if (primary) out.primary = connectors.front();
      // A scale outside what any desktop offers is no scale.
      if (std::isfinite(scale) && scale >= 0.5 && scale <= 8)
        for (const auto& c : connectors) out.scales[c] = scale;
      out.places.emplace_back(portal::leadingPair(first).value_or(std::pair{0, 0}), connectors.front());
      out.connectors.insert(out.connectors.end(), connectors.begin(), connectors.end());
    }
  }
  // The layout's properties: its mode, 1 for logical points, 2 for physical pixels.
  if (dbus_message_iter_next(&it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY)
    dbus::forEachOption(&it, [&](const std::string& key, DBusMessageIter* v) {
      std::uint32_t mode = 0;
      if (key == "layout-mode" && dbus_message_iter_get_arg_type(v) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(v, &mode);
      if (key == "layout-mode") out.logical = mode == 1;
    });
  return out;
}

void nameStreams(const MonitorLayout& layout, std::vector<PortalStream>& streams) {
  for (auto& stream : streams)
    for (const auto& [place, connector] : layout.places)
      if (place == std::pair{stream.x, stream.y}) stream.monitor = connector;
  for (auto& stream : streams) {
    if (auto t = layout.titles.find(stream.monitor); t != layout.titles.end()) stream.title = t->second;
    stream.primary = !stream.monitor.empty() && stream.monitor == layout.primary;
  }
}

std::vector<std::string> leftOutOf(const std::vector<std::string>& connectors, const std::vector<PortalStream>& streams) {
  std::vector<std::string> out;
  for (const auto& c : connectors)
    if (std::none_of(streams.begin(), streams.end(), [&](const PortalStream& s) { return s.monitor == c; }))
      out.push_back(c);
  return out;
}

}  // namespace platform::wayland
