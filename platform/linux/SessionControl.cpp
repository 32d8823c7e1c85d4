// Session lock, power inhibition and user activity over D-Bus and the X screen saver.
#include "platform/SessionControl.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <dbus/dbus.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace platform {
namespace {

constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr int kCallMs = 1000;

// A private connection to one bus; closed with the object.
class Bus {
 public:
  explicit Bus(bool system) {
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
    if (address.empty()) return;
    DBusError e;
    dbus_error_init(&e);
    conn_ = dbus_connection_open_private(address.c_str(), &e);
    if (conn_ && !dbus_bus_register(conn_, &e)) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
      conn_ = nullptr;
    }
    if (conn_) dbus_connection_set_exit_on_disconnect(conn_, false);
    dbus_error_free(&e);
  }
  ~Bus() {
    if (!conn_) return;
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  explicit operator bool() const { return conn_ != nullptr; }

  // The answer to one method call: the reply, or the error's name and message.
  struct Reply {
    DBusMessage* message = nullptr;
    std::string errorName, error;
    Reply() = default;
    Reply(Reply&& o) noexcept : message(o.message), errorName(std::move(o.errorName)), error(std::move(o.error)) {
      o.message = nullptr;
    }
    ~Reply() {
      if (message) dbus_message_unref(message);
    }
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
    DBusMessage* m = dbus_message_new_method_call(service, path, iface, method);
    if (!m) {
      r.errorName = DBUS_ERROR_NO_MEMORY;
      return r;
    }
    fill(m);
    DBusError e;
    dbus_error_init(&e);
    r.message = dbus_connection_send_with_reply_and_block(conn_, m, kCallMs, &e);
    dbus_message_unref(m);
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

 private:
  DBusConnection* conn_ = nullptr;
};

void appendStrings(DBusMessage* m, std::initializer_list<const char*> strings) {
  for (const char* s : strings) dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
}

// The object path of this process's login1 session, asked of the manager.
std::string sessionPath(Bus& system) {
  const char* id = std::getenv("XDG_SESSION_ID");
  std::string sid = id && *id ? id : "auto";
  auto r = system.call(kLogin1, kLogin1Path, "org.freedesktop.login1.Manager", "GetSession",
                       [&](DBusMessage* m) { appendStrings(m, {sid.c_str()}); });
  const char* path = nullptr;
  if (!r.ok() || !dbus_message_get_args(r.message, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) || !path)
    return {};
  return path;
}

bool boolReply(Bus::Reply& r) {
  dbus_bool_t b = false;
  return r.ok() && dbus_message_get_args(r.message, nullptr, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID) && b;
}

// A login1 inhibitor: the file descriptor login1 hands out; the inhibition lasts while it is open.
int login1Inhibit(const char* what, const std::string& reason, std::string* error) {
  Bus system(true);
  if (!system) {
    *error = "no system bus";
    return -1;
  }
  const char* who = "vuzorud";
  const char* why = reason.c_str();
  const char* mode = "block";
  auto r = system.call(kLogin1, kLogin1Path, "org.freedesktop.login1.Manager", "Inhibit",
                       [&](DBusMessage* m) { appendStrings(m, {what, who, why, mode}); });
  int fd = -1;
  if (!r.ok() || !dbus_message_get_args(r.message, nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
    *error = r.ok() ? "login1 gave no inhibitor" : r.error;
    return -1;
  }
  return fd;
}

class LinuxPowerInhibit final : public PowerInhibit {
 public:
  ~LinuxPowerInhibit() override {
    if (cookie_ && session_) {
      dbus_uint32_t c = *cookie_;
      session_->call(kScreenSaver, kScreenSaverPath, kScreenSaver, "UnInhibit", [&](DBusMessage* m) {
        dbus_message_append_args(m, DBUS_TYPE_UINT32, &c, DBUS_TYPE_INVALID);
      });
    }
    if (display_) {
      XScreenSaverSuspend(display_, False);
      XCloseDisplay(display_);
    }
    if (fd_ >= 0) close(fd_);
  }
  int fd_ = -1;                  // login1 inhibitor
  std::unique_ptr<Bus> session_; // keeps the ScreenSaver inhibition: it ends with the connection
  std::optional<dbus_uint32_t> cookie_;
  Display* display_ = nullptr;   // keeps the X screen saver suspended
};

}  // namespace

bool screenLocked() {
  Bus session(false);
  if (session) {
    auto r = session.call(kScreenSaver, kScreenSaverPath, kScreenSaver, "GetActive");
    if (boolReply(r)) return true;
  }
  Bus system(true);
  if (!system) return false;
  auto path = sessionPath(system);
  if (path.empty()) return false;
  auto r = system.call(kLogin1, path.c_str(), DBUS_INTERFACE_PROPERTIES, "Get", [](DBusMessage* m) {
    appendStrings(m, {"org.freedesktop.login1.Session", "LockedHint"});
  });
  if (!r.ok()) return false;
  DBusMessageIter it, v;
  if (!dbus_message_iter_init(r.message, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return false;
  dbus_message_iter_recurse(&it, &v);
  if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_BOOLEAN) return false;
  dbus_bool_t b = false;
  dbus_message_iter_get_basic(&v, &b);
  return b;
}

LockRequest requestLock() {
  LockRequest out;
  Bus session(false);
  if (session) {
    auto r = session.call(kScreenSaver, kScreenSaverPath, kScreenSaver, "Lock");
    if (r.ok()) {
      out.available = true;
      return out;
    }
    if (!r.missing()) out.refusal = r.error;
  }
  Bus system(true);
  if (system) {
    auto path = sessionPath(system);
    if (!path.empty()) {
      auto r = system.call(kLogin1, path.c_str(), "org.freedesktop.login1.Session", "Lock");
      if (r.ok()) {
        out.available = true;
        out.refusal.clear();
        return out;
      }
      if (!r.missing() && out.refusal.empty()) out.refusal = r.error;
    }
  }
  out.available = !out.refusal.empty();  // a service that refused is still a service that was asked
  return out;
}

std::optional<std::string> sleepDisplays() {
  const char* argv[] = {"xset", "dpms", "force", "off", nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "xset", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) return std::string(std::strerror(rc));
  // Not waited for by the caller; reap it in the background so it leaves no zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return std::nullopt;
}

std::unique_ptr<PowerInhibit> PowerInhibit::take(Kind kind, const std::string& reason, std::string* status) {
  auto held = std::make_unique<LinuxPowerInhibit>();
  std::string loginError, saverError;
  held->fd_ = login1Inhibit("idle", reason, &loginError);
  if (kind == Kind::display) {
    auto bus = std::make_unique<Bus>(false);
    if (*bus) {
      const char* app = "vuzorud";
      const char* why = reason.c_str();
      auto r = bus->call(kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit", [&](DBusMessage* m) {
        appendStrings(m, {app, why});
      });
      dbus_uint32_t cookie = 0;
      if (r.ok() && dbus_message_get_args(r.message, nullptr, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) {
        held->cookie_ = cookie;
        held->session_ = std::move(bus);
      } else {
        saverError = r.error;
      }
    } else {
      saverError = "no session bus";
    }
    if (std::getenv("DISPLAY")) {
      held->display_ = XOpenDisplay(nullptr);
      int ev = 0, err = 0;
      if (held->display_ && XScreenSaverQueryExtension(held->display_, &ev, &err)) {
        XScreenSaverSuspend(held->display_, True);
        XFlush(held->display_);
      } else if (held->display_) {
        XCloseDisplay(held->display_);
        held->display_ = nullptr;
      }
    }
  }
  if (held->fd_ < 0 && !held->cookie_ && !held->display_) {
    if (status) *status = "no power manager answered: login1: " + loginError + (kind == Kind::display ? "; screen saver: " + saverError : "");
    return nullptr;
  }
  return held;
}

std::optional<std::string> declareUserActivity() {
  bool told = false;
  std::string error;
  Bus session(false);
  if (session) {
    auto r = session.call(kScreenSaver, kScreenSaverPath, kScreenSaver, "SimulateUserActivity");
    told = r.ok();
    if (!told) error = r.error;
  } else {
    error = "no session bus";
  }
  if (std::getenv("DISPLAY")) {
    if (Display* d = XOpenDisplay(nullptr)) {
      XResetScreenSaver(d);
      XForceScreenSaver(d, ScreenSaverReset);
      XSync(d, False);
      XCloseDisplay(d);
      told = true;
    }
  }
  if (told) return std::nullopt;
  return error.empty() ? std::string("nothing to tell") : error;
}

}  // namespace platform
