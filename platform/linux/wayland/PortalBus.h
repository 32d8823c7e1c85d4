#pragma once
// The desktop portal's messages as the host reads and writes them: a request's Response, a
// stream's place, the arguments of an input call, and plain calls on a connection of the caller's.
#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/wayland/PortalStream.h"
#include "platform/linux/DBus.h"

namespace platform::portal {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemote = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kClip = "org.freedesktop.portal.Clipboard";

// The two 32-bit integers a struct's fields start with, from `s` on.
std::optional<std::pair<int, int>> leadingPair(DBusMessageIter s);
// A stream's properties: its monitor's position and size.
void readPlace(DBusMessageIter* properties, PortalStream* stream);

struct Response {
  std::uint32_t code = 2;  // 0 granted, 1 cancelled by the user, 2 other
  std::string sessionHandle, restoreToken;
  std::uint32_t devices = 0;
  std::vector<PortalStream> streams;
  bool clipboard = false;
};
Response parseResponse(DBusMessage* m);

// One argument of an input call.
struct Arg {
  int type = DBUS_TYPE_UINT32;
  std::uint32_t u = 0;
  std::int32_t i = 0;
  double d = 0;
  std::string s;
  static Arg u32(std::uint32_t v) { return {DBUS_TYPE_UINT32, v, 0, 0, {}}; }
  static Arg i32(std::int32_t v) { return {DBUS_TYPE_INT32, 0, v, 0, {}}; }
  static Arg boolean(bool v) { return {DBUS_TYPE_BOOLEAN, v ? 1u : 0u, 0, 0, {}}; }
  static Arg dbl(double v) { return {DBUS_TYPE_DOUBLE, 0, 0, v, {}}; }
  static Arg str(std::string v) { return {DBUS_TYPE_STRING, 0, 0, 0, std::move(v)}; }
};
void appendArgs(DBusMessageIter* it, const std::vector<Arg>& args);

using Args = std::function<void(DBusMessageIter*)>;
// A method call's reply on `conn`; null when it failed.
dbus::Message call(DBusConnection* conn, const char* service, const char* path, const char* iface, const char* method,
                   const Args& args, int timeoutMs = 5000);
// Hands a property's value (a variant's content) to `read`.
void property(DBusConnection* conn, const char* service, const std::string& path, const char* iface,
              const char* property, const std::function<void(DBusMessageIter*)>& read);
// The arguments of a portal call on a session that takes no options: its handle, then none.
Args sessionArgs(const std::string& session);

}  // namespace platform::portal
