// Session lock, power inhibition and user activity over D-Bus and the X screen saver.
#include "platform/SessionControl.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/Handles.h"
#include "platform/linux/Handles.h"
#include "platform/linux/DBus.h"

extern char** environ;

namespace platform {
namespace {

constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";

using dbus::Bus;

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
  if (!r.ok() || !dbus_message_get_args(r.message.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) || !path)
    return {};
  return path;
}

bool boolReply(Bus::Reply& r) {
  dbus_bool_t b = false;
  return r.ok() && dbus_message_get_args(r.message.get(), nullptr, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID) && b;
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
  if (!r.ok() || !dbus_message_get_args(r.message.get(), nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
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
    if (display_) XScreenSaverSuspend(display_.get(), False);
  }
  base::UniqueFd fd_;            // login1 inhibitor
  std::unique_ptr<Bus> session_; // keeps the ScreenSaver inhibition: it ends with the connection
  std::optional<dbus_uint32_t> cookie_;
  platform::UniqueXDisplay display_; // keeps the X screen saver suspended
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
  if (!dbus_message_iter_init(r.message.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return false;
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
  held->fd_.reset(login1Inhibit("idle", reason, &loginError));
  if (kind == Kind::display) {
    auto bus = std::make_unique<Bus>(false);
    if (*bus) {
      const char* app = "vuzorud";
      const char* why = reason.c_str();
      auto r = bus->call(kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit", [&](DBusMessage* m) {
        appendStrings(m, {app, why});
      });
      dbus_uint32_t cookie = 0;
      if (r.ok() && dbus_message_get_args(r.message.get(), nullptr, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) {
        held->cookie_ = cookie;
        held->session_ = std::move(bus);
      } else {
        saverError = r.error;
      }
    } else {
      saverError = "no session bus";
    }
    if (std::getenv("DISPLAY")) {
      held->display_.reset(XOpenDisplay(nullptr));
      int ev = 0, err = 0;
      if (held->display_ && XScreenSaverQueryExtension(held->display_.get(), &ev, &err)) {
        XScreenSaverSuspend(held->display_.get(), True);
        XFlush(held->display_.get());
      } else {
        held->display_.reset();
      }
    }
  }
  if (!held->fd_ && !held->cookie_ && !held->display_) {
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
    if (platform::UniqueXDisplay owned{XOpenDisplay(nullptr)}) {
      Display* d = owned.get();
      XResetScreenSaver(d);
      XForceScreenSaver(d, ScreenSaverReset);
      XSync(d, False);
      told = true;
    }
  }
  if (told) return std::nullopt;
  return error.empty() ? std::string("nothing to tell") : error;
}

}  // namespace platform
