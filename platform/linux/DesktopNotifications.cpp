// A Notify call on the session bus, sent without waiting for the reply (the service may
// first have to be started by the bus). The connection stays open for the process: GNOME
// Shell's service asks the bus for the sender's process before it shows anything, and drops the
// banner of a sender that has already left.
#include "platform/DesktopNotifications.h"

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/linux/DBus.h"

namespace platform {

std::optional<std::string> showNotification(const std::string& title, const std::string& body) {
  static std::mutex mutex;
  static std::unique_ptr<dbus::Bus> kept;
  const std::lock_guard lock(mutex);
  if (!kept || !*kept || !dbus_connection_get_is_connected(kept->connection()))
    kept = std::make_unique<dbus::Bus>(false);
  dbus::Bus& bus = *kept;
  if (!bus) return bus.error().empty() ? "no session bus" : "session bus: " + bus.error();
  std::optional<std::string> problem;
  const dbus::Message m{dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify")};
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
    dbus_message_iter_init_append(m.get(), &it);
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
    // No answer wanted: none piles up unread on the kept connection.
    dbus_message_set_no_reply(m.get(), TRUE);
    if (!ok || !bus.send(m.get())) problem = "the request could not be sent";
  }
  return problem;
}

}  // namespace platform
