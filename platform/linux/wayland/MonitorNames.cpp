// GNOME's DisplayConfig.GetCurrentState: (serial, monitors, logical monitors, properties), a
// logical monitor being (x, y, scale, transform, primary, its monitors' (connector, vendor,
// product, serial), properties).
#include "platform/linux/wayland/MonitorNames.h"

#include <dbus/dbus.h>

#include "platform/linux/DBus.h"

namespace platform::wayland {

void nameMonitors(std::vector<PortalStream>& streams) {
  dbus::Bus bus(false);
  auto reply = bus.call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                        "org.gnome.Mutter.DisplayConfig", "GetCurrentState");
  DBusMessageIter it, list;
  if (!reply.ok() || !dbus_message_iter_init(reply.message, &it) || !dbus_message_iter_next(&it) ||
      !dbus_message_iter_next(&it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
    return;
  dbus_message_iter_recurse(&it, &list);
  for (; dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&list)) {
    DBusMessageIter field, monitors, spec;
    dbus_message_iter_recurse(&list, &field);
    int place[2] = {0, 0};
    for (int& v : place) {
      if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_INT32) break;
      dbus_message_iter_get_basic(&field, &v);
      dbus_message_iter_next(&field);
    }
    for (int i = 0; i < 3; ++i) dbus_message_iter_next(&field);  // scale, transform, primary
    if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_ARRAY) continue;
    dbus_message_iter_recurse(&field, &monitors);
    if (dbus_message_iter_get_arg_type(&monitors) != DBUS_TYPE_STRUCT) continue;
    dbus_message_iter_recurse(&monitors, &spec);
    if (dbus_message_iter_get_arg_type(&spec) != DBUS_TYPE_STRING) continue;
    const char* connector = nullptr;
    dbus_message_iter_get_basic(&spec, &connector);
    for (auto& s : streams)
      if (connector && *connector && s.x == place[0] && s.y == place[1]) s.monitor = connector;
  }
}

}  // namespace platform::wayland
