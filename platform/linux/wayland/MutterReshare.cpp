#include "platform/linux/wayland/MutterReshare.h"

#include <chrono>

#include "platform/linux/wayland/MutterNames.h"
#include "platform/linux/wayland/PortalBus.h"

namespace platform::wayland {

using portal::call;
using portal::property;

std::string mutterShare(DBusConnection* conn, const std::vector<std::string>& connectors, std::uint32_t cursorMode,
                        MutterShare* share, std::vector<PortalStream>* out, std::vector<dbus::Message>* unread) {
  if (connectors.empty()) return "the desktop lists no monitor to share again";
  std::string path;
  auto objectPath = [&](const dbus::Message& reply) {
    const char* p = nullptr;
    path = reply && dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID) && p ? p : "";
    return !path.empty();
  };
  if (!objectPath(call(conn, mutter::kRemoteDesktop, mutter::kRemoteDesktopPath, mutter::kRemoteDesktop, "CreateSession", {})))
    return "the desktop's remote-desktop service made no session";
  share->session = path;
  std::string id;
  property(conn, mutter::kRemoteDesktop, share->session, mutter::kRemoteDesktopSession, "SessionId", [&](DBusMessageIter* v) {
    const char* text = nullptr;
    if (dbus_message_iter_get_arg_type(v) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(v, &text);
    id = text ? text : "";
  });
  if (!objectPath(call(conn, mutter::kScreenCast, mutter::kScreenCastPath, mutter::kScreenCast, "CreateSession",
                       [&](DBusMessageIter* it) { dbus::appendOptions(it, {{"remote-desktop-session-id", DBUS_TYPE_STRING, id}}); })))
    return "the desktop's screen-cast service made no session";
  share->castSession = path;
  const std::string cast = path;
  // Its cursor modes count from 0 (hidden, embedded, metadata); the portal's are bits.
  const std::uint32_t cursor = cursorMode == 4 ? 2 : cursorMode == 2 ? 1 : 0;
  std::vector<std::string> streams;
  for (const auto& connector : connectors) {
    if (!objectPath(call(conn, mutter::kScreenCast, cast.c_str(), mutter::kScreenCastSession, "RecordMonitor", [&](DBusMessageIter* it) {
          const char* c = connector.c_str();
          dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &c);
          dbus::appendOptions(it, {{"cursor-mode", DBUS_TYPE_UINT32, {}, cursor}});
        })))
      return "the desktop did not record monitor " + connector;
    streams.push_back(path);
  }
  if (!call(conn, mutter::kRemoteDesktop, share->session.c_str(), mutter::kRemoteDesktopSession, "Start", {}))
    return "the desktop's remote-desktop session did not start";
  // Each stream names its PipeWire node once it is up.
  std::map<std::string, std::uint32_t> nodes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (nodes.size() < streams.size() && std::chrono::steady_clock::now() < deadline) {
    while (dbus::Message held{dbus_connection_pop_message(conn)}) {
      DBusMessage* in = held.get();
      std::uint32_t node = 0;
      if (dbus_message_is_signal(in, mutter::kScreenCastStream, "PipeWireStreamAdded") && dbus_message_get_path(in) &&
          dbus_message_get_args(in, nullptr, DBUS_TYPE_UINT32, &node, DBUS_TYPE_INVALID))
        nodes[dbus_message_get_path(in)] = node;
      else
        unread->push_back(std::move(held));
    }
    if (!dbus_connection_read_write(conn, 200)) break;
  }
  for (const auto& stream : streams) {
    if (!nodes.count(stream)) return "the desktop's monitor stream did not start";
    PortalStream s;
    s.node = nodes[stream];
    property(conn, mutter::kScreenCast, stream, mutter::kScreenCastStream, "Parameters",
             [&](DBusMessageIter* v) { portal::readPlace(v, &s); });
    if (s.width <= 0 || s.height <= 0) return "the desktop's monitor stream has no size";
    out->push_back(s);
    share->streams[s.node] = stream;
  }
  return {};
}

}  // namespace platform::wayland
