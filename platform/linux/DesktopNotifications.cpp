// A Notify call on the session bus, sent without waiting for the reply (the service may
// first have to be started by the bus).
#include "platform/DesktopNotifications.h"

#include <dbus/dbus.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace platform {

std::optional<std::string> showNotification(const std::string& title, const std::string& body) {
  std::string address;
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    address = a;
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR")) {
    const auto socket = std::filesystem::path(run) / "bus";
    if (std::filesystem::exists(socket)) address = "unix:path=" + socket.string();
  }
  if (address.empty()) return "no session bus";
  DBusError e;
  dbus_error_init(&e);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &e);
  if (c && !dbus_bus_register(c, &e)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    c = nullptr;
  }
  std::optional<std::string> problem;
  if (!c) problem = std::string("session bus: ") + (e.message ? e.message : "cannot connect");
  dbus_error_free(&e);
  if (!c) return problem;
  dbus_connection_set_exit_on_disconnect(c, false);

  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify");
  if (!m) {
    problem = "out of memory";
  } else {
    const char* app = title.c_str();
    const char* icon = "";
    const char* summary = title.c_str();
    const char* text = body.c_str();
    const std::uint32_t replaces = 0;
    const std::int32_t expires = -1;  // the service's own time
    DBusMessageIter it, actions, hints;
    dbus_message_iter_init_append(m, &it);
    bool ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app) &&
              dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces) &&
              dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon) &&
              dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &summary) &&
              dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text);
    ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &actions) &&
         dbus_message_iter_close_container(&it, &actions);
    ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
         dbus_message_iter_close_container(&it, &hints);
    ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &expires);
    if (!ok || !dbus_connection_send(c, m, nullptr)) problem = "the request could not be sent";
    dbus_connection_flush(c);
    dbus_message_unref(m);
  }
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return problem;
}

}  // namespace platform
