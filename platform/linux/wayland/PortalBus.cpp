#include "platform/linux/wayland/PortalBus.h"

namespace platform::portal {

std::optional<std::pair<int, int>> leadingPair(DBusMessageIter s) {
  int a = 0, b = 0;
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) return std::nullopt;
  dbus_message_iter_get_basic(&s, &a);
  dbus_message_iter_next(&s);
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) return std::nullopt;
  dbus_message_iter_get_basic(&s, &b);
  return std::pair{a, b};
}

namespace {

std::optional<std::pair<int, int>> readPair(DBusMessageIter* v) {
  if (dbus_message_iter_get_arg_type(v) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter s;
  dbus_message_iter_recurse(v, &s);
  return leadingPair(s);
}

}  // namespace

void readPlace(DBusMessageIter* properties, PortalStream* stream) {
  dbus::forEachOption(properties, [&](const std::string& k, DBusMessageIter* p) {
    if (k == "position")
      if (auto xy = readPair(p)) stream->x = xy->first, stream->y = xy->second;
    if (k == "size")
      if (auto wh = readPair(p)) stream->width = wh->first, stream->height = wh->second;
  });
}

Response parseResponse(DBusMessage* m) {
  Response r;
  DBusMessageIter it;
  if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) return r;
  dbus_message_iter_get_basic(&it, &r.code);
  dbus_message_iter_next(&it);
  dbus::forEachOption(&it, [&](const std::string& key, DBusMessageIter* v) {
    const int t = dbus_message_iter_get_arg_type(v);
    if (key == "session_handle" && (t == DBUS_TYPE_STRING || t == DBUS_TYPE_OBJECT_PATH)) {
      const char* s = nullptr;
      dbus_message_iter_get_basic(v, &s);
      r.sessionHandle = s ? s : "";
    } else if (key == "restore_token" && t == DBUS_TYPE_STRING) {
      const char* s = nullptr;
      dbus_message_iter_get_basic(v, &s);
      r.restoreToken = s ? s : "";
    } else if (key == "clipboard_enabled" && t == DBUS_TYPE_BOOLEAN) {
      dbus_bool_t b = false;
      dbus_message_iter_get_basic(v, &b);
      r.clipboard = b;
    } else if (key == "devices" && t == DBUS_TYPE_UINT32) {
      dbus_message_iter_get_basic(v, &r.devices);
    } else if (key == "streams" && t == DBUS_TYPE_ARRAY) {
      DBusMessageIter list;
      dbus_message_iter_recurse(v, &list);
      while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT) {
        DBusMessageIter s;
        dbus_message_iter_recurse(&list, &s);
        PortalStream stream;
        if (dbus_message_iter_get_arg_type(&s) == DBUS_TYPE_UINT32) {
          dbus_message_iter_get_basic(&s, &stream.node);
          dbus_message_iter_next(&s);
          readPlace(&s, &stream);
          if (stream.width > 0 && stream.height > 0) r.streams.push_back(stream);
        }
        dbus_message_iter_next(&list);
      }
    }
  });
  return r;
}

void appendArgs(DBusMessageIter* it, const std::vector<Arg>& args) {
  for (const auto& a : args) {
    dbus_bool_t b = a.u != 0;
    const char* text = a.s.c_str();
    const void* value = a.type == DBUS_TYPE_INT32     ? static_cast<const void*>(&a.i)
                        : a.type == DBUS_TYPE_DOUBLE  ? static_cast<const void*>(&a.d)
                        : a.type == DBUS_TYPE_STRING  ? static_cast<const void*>(&text)
                        : a.type == DBUS_TYPE_BOOLEAN ? static_cast<const void*>(&b)
                                                      : static_cast<const void*>(&a.u);
    dbus_message_iter_append_basic(it, a.type, value);
  }
}

dbus::Message call(DBusConnection* conn, const char* service, const char* path, const char* iface, const char* method,
                   const Args& args, int timeoutMs) {
  const dbus::Message m{dbus_message_new_method_call(service, path, iface, method)};
  if (args) {
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    args(&it);
  }
  return dbus::Message{dbus_connection_send_with_reply_and_block(conn, m.get(), timeoutMs, nullptr)};
}

void property(DBusConnection* conn, const char* service, const std::string& path, const char* iface,
              const char* property, const std::function<void(DBusMessageIter*)>& read) {
  const dbus::Message reply =
      call(conn, service, path.c_str(), "org.freedesktop.DBus.Properties", "Get", [&](DBusMessageIter* it) {
        dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &iface);
        dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &property);
      });
  dbus::readVariant(reply.get(), read);
}

Args sessionArgs(const std::string& session) {
  return [session](DBusMessageIter* it) {
    const char* s = session.c_str();
    dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &s);
    dbus::appendOptions(it, {});
  };
}

}  // namespace platform::portal
