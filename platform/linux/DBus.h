#pragma once
// A private connection to the system or session bus for the platform layer's D-Bus calls.
#include <dbus/dbus.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::dbus {

constexpr int kCallMs = 1000;

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
// A message held: a call being built, a reply or a signal taken off the connection.
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

struct ConnectionClose {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
// A private connection owned: closed and let go of with its owner.
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

struct ConnectionUnref {
  void operator()(DBusConnection* c) const { dbus_connection_unref(c); }
};
// A reference of one's own to a connection someone else owns (and closes): a call waiting on it
// keeps it alive while its owner lets go.
using ConnectionRef = std::unique_ptr<DBusConnection, ConnectionUnref>;
inline ConnectionRef refer(DBusConnection* c) { return ConnectionRef(c ? dbus_connection_ref(c) : nullptr); }

// A private connection to one bus, registered, that never ends the process when the bus goes;
// null when there is no bus (`error` empty) or it cannot be joined (`error` says why). Safe for
// use from several threads.
inline Connection openPrivate(bool system, std::string* error) {
  dbus_threads_init_default();
  std::string address;
  if (const char* a = std::getenv(system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS")) {
    address = a;
  } else if (system) {
    if (std::filesystem::exists("/run/dbus/system_bus_socket")) address = "unix:path=/run/dbus/system_bus_socket";
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR")) {
    // Never autolaunch a session bus: only the well-known socket counts.
    auto path = std::filesystem::path(run) / "bus";
    if (std::filesystem::exists(path)) address = "unix:path=" + path.string();
  }
  if (address.empty()) return nullptr;
  DBusError e;
  dbus_error_init(&e);
  Connection conn{dbus_connection_open_private(address.c_str(), &e)};
  if (conn && !dbus_bus_register(conn.get(), &e)) conn.reset();
  if (conn) dbus_connection_set_exit_on_disconnect(conn.get(), false);
  else if (error) *error = e.message ? e.message : "cannot connect";
  dbus_error_free(&e);
  return conn;
}

// One a{sv} entry being written.
struct Option {
  const char* key;
  int type;  // DBUS_TYPE_STRING, _UINT32 or _BOOLEAN
  std::string text;
  std::uint32_t number = 0;
};

inline void appendOptions(DBusMessageIter* it, const std::vector<Option>& options) {
  DBusMessageIter dict, entry, variant;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  for (const auto& o : options) {
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &o.key);
    const char sig[2] = {char(o.type), 0};
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &variant);
    if (o.type == DBUS_TYPE_STRING) {
      const char* s = o.text.c_str();
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &s);
    } else if (o.type == DBUS_TYPE_BOOLEAN) {
      dbus_bool_t b = o.number != 0;
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
    } else {
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &o.number);
    }
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
  }
  dbus_message_iter_close_container(it, &dict);
}

// The file descriptor a reply carries (the reply is dropped); -1 when none or no reply.
inline int takeDescriptor(Message reply) {
  int fd = -1;
  if (reply && !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) fd = -1;
  return fd;
}

// Hands the value a Properties.Get reply holds (its variant's content) to `read`; nothing when the
// reply is missing or holds no variant.
inline void readVariant(DBusMessage* reply, const std::function<void(DBusMessageIter*)>& read) {
  DBusMessageIter it, v;
  if (!reply || !dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return;
  dbus_message_iter_recurse(&it, &v);
  read(&v);
}
// That value as an unsigned number; 0 when it is none.
inline std::uint32_t variantUint32(DBusMessage* reply) {
  std::uint32_t value = 0;
  readVariant(reply, [&](DBusMessageIter* v) {
    if (dbus_message_iter_get_arg_type(v) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(v, &value);
  });
  return value;
}
// That value as text; empty when it is none.
inline std::string variantString(DBusMessage* reply) {
  std::string value;
  readVariant(reply, [&](DBusMessageIter* v) {
    const char* s = nullptr;
    if (dbus_message_iter_get_arg_type(v) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(v, &s);
    if (s) value = s;
  });
  return value;
}

// Walks an a{sv}, calling `each(key, variant iterator)`.
inline void forEachOption(DBusMessageIter* it, const std::function<void(const std::string&, DBusMessageIter*)>& each) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return;
  DBusMessageIter dict;
  dbus_message_iter_recurse(it, &dict);
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, variant;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&entry, &key);
      dbus_message_iter_next(&entry);
      if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&entry, &variant);
        each(key, &variant);
      }
    }
    dbus_message_iter_next(&dict);
  }
}

// The strings of an `as`, or of a struct holding one.
inline std::vector<std::string> readStrings(DBusMessageIter* v) {
  std::vector<std::string> out;
  DBusMessageIter inner;
  if (dbus_message_iter_get_arg_type(v) == DBUS_TYPE_STRUCT) {
    dbus_message_iter_recurse(v, &inner);
    return readStrings(&inner);
  }
  if (dbus_message_iter_get_arg_type(v) != DBUS_TYPE_ARRAY) return out;
  dbus_message_iter_recurse(v, &inner);
  while (dbus_message_iter_get_arg_type(&inner) == DBUS_TYPE_STRING) {
    const char* s = nullptr;
    dbus_message_iter_get_basic(&inner, &s);
    if (s) out.emplace_back(s);
    dbus_message_iter_next(&inner);
  }
  return out;
}

// A private connection to one bus; closed with the object.
class Bus {
 public:
  explicit Bus(bool system) : conn_(openPrivate(system, &error_)) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  explicit operator bool() const { return conn_ != nullptr; }
  DBusConnection* connection() const { return conn_.get(); }
  // Why a bus that was found could not be joined; empty when there was no bus to join.
  const std::string& error() const { return error_; }

  // The answer to one method call: the reply, or the error's name and message.
  struct Reply {
    Message message;
    std::string errorName, error;
    bool ok() const { return message != nullptr; }
    // The service or its object is not there at all (as opposed to refusing).
    bool missing() const {
      return errorName == DBUS_ERROR_SERVICE_UNKNOWN || errorName == DBUS_ERROR_NAME_HAS_NO_OWNER ||
             errorName == DBUS_ERROR_UNKNOWN_METHOD || errorName == DBUS_ERROR_UNKNOWN_OBJECT ||
             errorName == DBUS_ERROR_UNKNOWN_INTERFACE || errorName == "org.freedesktop.DBus.Error.NoConnection";
    }
  };

  // Calls a method; `fill` appends the arguments to the message.
  template <typename Fill>
  Reply call(const char* service, const char* path, const char* iface, const char* method, Fill&& fill) {
    Reply r;
    if (!conn_) {
      r.errorName = "org.freedesktop.DBus.Error.NoConnection";
      r.error = "no bus";
      return r;
    }
    Message m{dbus_message_new_method_call(service, path, iface, method)};
    if (!m) {
      r.errorName = DBUS_ERROR_NO_MEMORY;
      return r;
    }
    fill(m.get());
    DBusError e;
    dbus_error_init(&e);
    r.message.reset(dbus_connection_send_with_reply_and_block(conn_.get(), m.get(), kCallMs, &e));
    if (dbus_error_is_set(&e)) {
      r.errorName = e.name ? e.name : "";
      r.error = e.message ? e.message : r.errorName;
    }
    dbus_error_free(&e);
    return r;
  }
  Reply call(const char* service, const char* path, const char* iface, const char* method) {
    return call(service, path, iface, method, [](DBusMessage*) {});
  }

  // Sends a method call without waiting for its reply; false when it could not be sent.
  bool send(DBusMessage* m) {
    if (!conn_ || !dbus_connection_send(conn_.get(), m, nullptr)) return false;
    dbus_connection_flush(conn_.get());
    return true;
  }

 private:
  std::string error_;
  Connection conn_;
};

// Reads `conn` on this thread and hands each signal or call that comes to `take` (true: taken),
// while `more` says so, looking again at least every `sliceMs`; false once the bus went. Messages
// are dispatched, never popped: the reply another thread's call waits for stays its own, and a
// call nothing took is answered with an error.
inline bool dispatchWhile(DBusConnection* conn, const std::function<bool(DBusMessage*)>& take,
                          const std::function<bool()>& more, int sliceMs) {
  const DBusHandleMessageFunction filter = [](DBusConnection*, DBusMessage* m, void* data) {
    return (*static_cast<const std::function<bool(DBusMessage*)>*>(data))(m) ? DBUS_HANDLER_RESULT_HANDLED
                                                                           : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  };
  auto* data = const_cast<std::function<bool(DBusMessage*)>*>(&take);
  if (!dbus_connection_add_filter(conn, filter, data, nullptr)) return false;
  bool alive = true;
  while (more() && (alive = dbus_connection_read_write_dispatch(conn, sliceMs))) {
  }
  dbus_connection_remove_filter(conn, filter, data);
  return alive;
}

// Whether a name is owned on the session bus (its service runs).
inline bool hasOwner(const char* name) {
  Bus bus(false);
  if (!bus) return false;
  auto owned = bus.call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameHasOwner", [name](DBusMessage* m) {
    dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  });
  dbus_bool_t has = false;
  if (owned.ok()) dbus_message_get_args(owned.message.get(), nullptr, DBUS_TYPE_BOOLEAN, &has, DBUS_TYPE_INVALID);
  return has;
}

}  // namespace platform::dbus
