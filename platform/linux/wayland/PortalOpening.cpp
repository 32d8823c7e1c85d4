#include "platform/linux/wayland/PortalOpening.h"

#include <unistd.h>

#include <atomic>
#include <functional>

namespace platform::portal {

namespace {

using dbus::appendOptions;
using dbus::Option;

// How long the user may take at the dialog before the host gives up asking.
constexpr auto kDialogLimit = std::chrono::minutes(5);

}  // namespace

std::string handleToken() {
  static std::atomic<int> tokens{0};
  return "vz" + std::to_string(::getpid()) + "_" + std::to_string(++tokens);
}

std::uint32_t portalProperty(DBusConnection* conn, const char* iface, const char* name) {
  std::uint32_t value = 0;
  property(conn, kPortal, kPath, iface, name, [&](DBusMessageIter* v) {
    if (dbus_message_iter_get_arg_type(v) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(v, &value);
  });
  return value;
}

std::optional<Response> request(Opening& o, const char* iface, const char* method, const std::string& session,
                                std::vector<Option> options, std::chrono::milliseconds limit, std::string* failure) {
  const std::string token = handleToken();
  options.push_back({"handle_token", DBUS_TYPE_STRING, token});
  const dbus::Message m{dbus_message_new_method_call(kPortal, kPath, iface, method)};
  DBusMessageIter it;
  dbus_message_iter_init_append(m.get(), &it);
  if (!session.empty()) {
    const char* s = session.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s);
  }
  if (std::string(method) == "Start") {
    const char* parent = "";
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &parent);
  }
  appendOptions(&it, options);
  DBusError e;
  dbus_error_init(&e);
  const dbus::Message reply{dbus_connection_send_with_reply_and_block(o.conn.get(), m.get(), 30000, &e)};
  if (!reply) {
    *failure = std::string("the desktop portal did not take ") + method + ": " +
               (e.message ? e.message : "no answer");
    dbus_error_free(&e);
    return std::nullopt;
  }
  const char* handle = nullptr;
  std::string requestPath;
  if (dbus_message_get_args(reply.get(), &e, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) && handle)
    requestPath = handle;
  dbus_error_free(&e);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !(o.cancelled && *o.cancelled)) {
    while (dbus::Message held{dbus_connection_pop_message(o.conn.get())}) {
      DBusMessage* in = held.get();
      const bool ours = dbus_message_is_signal(in, "org.freedesktop.portal.Request", "Response") &&
                        dbus_message_get_path(in) && requestPath == dbus_message_get_path(in);
      if (ours) return parseResponse(in);
      o.unread.push_back(std::move(held));
    }
    if (!dbus_connection_read_write(o.conn.get(), 200)) break;
  }
  *failure = std::string("the desktop portal did not answer ") + method;
  return std::nullopt;
}

std::string portalStart(Opening& o, const std::string& token, std::uint32_t wanted, Response* start,
                        std::string* session, bool* refused, bool* beforeDialog) {
  std::string failure;
  const char* kind = wanted ? kRemote : kCast;
  // Version 2 and later remember the approval of a remote-desktop session; a screen cast's from
  // version 4 on.
  const bool persist = wanted ? portalProperty(o.conn.get(), kRemote, "version") >= 2
                              : portalProperty(o.conn.get(), kCast, "version") >= 4;
  auto step = [&](const char* iface, const char* method, std::vector<Option> options, bool withSession,
                  std::chrono::milliseconds limit) -> std::optional<Response> {
    if (!failure.empty()) return std::nullopt;
    auto r = request(o, iface, method, withSession ? *session : std::string(), std::move(options), limit, &failure);
    if (r && r->code != 0) {
      *refused = r->code == 1;
      if (beforeDialog) *beforeDialog = std::string(method) != "Start";
      failure = r->code == 1 ? "the sharing was refused at the desktop's dialog"
                             : std::string("the desktop portal ended the request (") + method + ")";
      return std::nullopt;
    }
    return r;
  };
  const auto quick = std::chrono::milliseconds(30000);
  if (auto r = step(kind, "CreateSession", {{"session_handle_token", DBUS_TYPE_STRING, handleToken()}}, false,
                    quick)) {
    *session = r->sessionHandle;
    if (session->empty()) failure = "the desktop portal gave no session";
  }
  std::vector<Option> devices{{"types", DBUS_TYPE_UINT32, {}, wanted}};  // 1 keyboard, 2 pointer
  // What is remembered is asked for where the session's kind keeps it: its devices, or its sources.
  std::vector<Option> remember;
  if (persist) {
    remember.push_back({"persist_mode", DBUS_TYPE_UINT32, {}, 2});
    if (!token.empty()) remember.push_back({"restore_token", DBUS_TYPE_STRING, token});
  }
  if (wanted) devices.insert(devices.end(), remember.begin(), remember.end());
  if (wanted) step(kRemote, "SelectDevices", devices, true, quick);
  // Every monitor, the cursor as metadata where offered (else embedded in the picture).
  const std::uint32_t cursorModes = failure.empty() ? portalProperty(o.conn.get(), kCast, "AvailableCursorModes") : 0;
  const std::uint32_t cursorMode = (cursorModes & 4) ? 4 : (cursorModes & 2) ? 2 : 1;
  // The clipboard, where the portal has one, is asked for before Start; Start says if it is shared.
  if (failure.empty() && wanted && portalProperty(o.conn.get(), kClip, "version") >= 1)
    call(o.conn.get(), kPortal, kPath, kClip, "RequestClipboard", sessionArgs(*session));  // without it, no clipboard
  std::vector<Option> sources{{"types", DBUS_TYPE_UINT32, {}, 1},
                              {"multiple", DBUS_TYPE_BOOLEAN, {}, 1},
                              {"cursor_mode", DBUS_TYPE_UINT32, {}, cursorMode}};
  if (!wanted) sources.insert(sources.end(), remember.begin(), remember.end());
  step(kCast, "SelectSources", sources, true, quick);
  if (auto r = step(kind, "Start", {}, true, kDialogLimit)) *start = *r;
  if (failure.empty() && start->streams.empty()) failure = "the desktop portal shares no monitor";
  return failure;
}

std::string connect(dbus::Connection* out) {
  std::string error;
  auto made = dbus::openPrivate(false, &error);
  DBusConnection* conn = made.get();
  if (!conn)
    return error.empty() ? "there is no session bus to reach the desktop portal"
                         : "the session bus cannot be joined: " + error;
  dbus_bus_add_match(conn, "type='signal',interface='org.freedesktop.portal.Request',member='Response'", nullptr);
  dbus_bus_add_match(conn, "type='signal',interface='org.freedesktop.portal.Session',member='Closed'", nullptr);
  dbus_bus_add_match(conn, "type='signal',interface='org.freedesktop.portal.Clipboard'", nullptr);
  dbus_bus_add_match(conn,
                     "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged',arg0='org.freedesktop.portal.Desktop'",
                     nullptr);
  dbus_bus_add_match(conn, "type='signal',interface='org.gnome.Mutter.DisplayConfig',member='MonitorsChanged'", nullptr);
  *out = std::move(made);
  return {};
}

}  // namespace platform::portal
