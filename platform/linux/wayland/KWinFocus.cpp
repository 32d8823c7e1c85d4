// The focused window on KDE Plasma: KWin tells no program outside it which window is active, but
// it runs scripts a program of the user's session hands it (org.kde.KWin /Scripting). The host's
// script calls back over the bus at each change of the active window and of that window's frame;
// only the compositor's own calls are taken. The script is loaded while the user's sharing grant
// stands and unloaded when it ends, so the host sees nothing of the desktop beyond the grant.
#include "platform/linux/wayland/KWinFocus.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/linux/DBus.h"

namespace platform::wayland {

namespace {

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kScripting = "org.kde.kwin.Scripting";
constexpr const char* kPath = "/vuzorud/focus";
constexpr const char* kInterface = "vuzorud.Focus";
// After a failed start (KWin's scripting not up yet, a bus error) the next try waits this long.
constexpr auto kRetry = std::chrono::seconds(3);

// Tells the host each change of the active window, and of its frame while it is active; windows
// that are not a program's own (panels, the desktop, popups) count as none.
std::string script(const std::string& name) {
  const std::string tell = "callDBus(\"" + name + "\", \"" + kPath + "\", \"" + kInterface + "\", \"Focused\", ";
  return "var watched = null;\n"
         "function tell() {\n"
         "  var c = workspace.activeClient;\n"
         "  if (!c || !(c.normalWindow || c.dialog)) { " + tell + "\"\", 0, 0, 0, 0); return; }\n"
         "  var g = c.frameGeometry;\n"
         "  " + tell + "\"\" + c.internalId, g.x, g.y, g.width, g.height);\n"
         "}\n"
         "function follow(c) {\n"
         "  try { if (watched) watched.frameGeometryChanged.disconnect(tell); } catch (e) {}\n"
         "  watched = c;\n"
         "  if (c) c.frameGeometryChanged.connect(tell);\n"
         "  tell();\n"
         "}\n"
         "workspace.clientActivated.connect(follow);\n"
         "follow(workspace.activeClient);\n";
}

// A number of the call, whichever type the script's engine gave it.
std::optional<double> number(DBusMessageIter* it) {
  switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_DOUBLE: {
      double d = 0;
      dbus_message_iter_get_basic(it, &d);
      return std::isfinite(d) ? std::optional(d) : std::nullopt;
    }
    case DBUS_TYPE_INT32: {
      dbus_int32_t i = 0;
      dbus_message_iter_get_basic(it, &i);
      return double(i);
    }
    case DBUS_TYPE_INT64: {
      dbus_int64_t i = 0;
      dbus_message_iter_get_basic(it, &i);
      return double(i);
    }
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t i = 0;
      dbus_message_iter_get_basic(it, &i);
      return double(i);
    }
    default: return std::nullopt;
  }
}

// The script's call read: its id, then every number.
std::optional<Told> toldByCall(DBusMessage* call) {
  DBusMessageIter it;
  if (!dbus_message_iter_init(call, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return std::nullopt;
  const char* id = nullptr;
  dbus_message_iter_get_basic(&it, &id);
  std::vector<double> numbers;
  while (dbus_message_iter_next(&it)) {
    auto n = number(&it);
    if (!n || numbers.size() == 4) return std::nullopt;
    numbers.push_back(*n);
  }
  return toldBy(id ? id : "", numbers);
}

}  // namespace

std::optional<Told> toldBy(const std::string& id, const std::vector<double>& v) {
  if (v.size() != 4) return std::nullopt;
  Told told;
  if (id.empty()) return told;  // none focused
  if (!(v[2] > 0 && v[3] > 0)) return std::nullopt;
  told.window = FocusedWindow{std::hash<std::string>{}(id) | 1, v[0], v[1], v[2], v[3]};
  return told;
}

// The script loaded and its calls read, on a thread of its own, until asked to stop.
class KWinFocus::Watch {
 public:
  Watch() : thread_([this] { run(); }) {}
  ~Watch() {
    {
      std::lock_guard g(lock_);
      stop_ = true;
    }
    thread_.join();
  }
  bool failed() {
    std::lock_guard g(lock_);
    return failed_;
  }
  std::optional<FocusedWindow> focused() {
    std::lock_guard g(lock_);
    return focused_;
  }

 private:
  bool stopping() {
    std::lock_guard g(lock_);
    return stop_;
  }
  void fail() {
    std::lock_guard g(lock_);
    failed_ = true;
  }

  void run() {
    dbus::Bus bus(false);
    if (!bus) return fail();
    DBusConnection* conn = bus.connection();
    // Only KWin's own connection speaks for the compositor.
    const char* kwin = kKWin;
    auto owner = bus.call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner", [&](DBusMessage* m) {
      dbus_message_append_args(m, DBUS_TYPE_STRING, &kwin, DBUS_TYPE_INVALID);
    });
    const char* ownerName = nullptr;
    if (!owner.ok() ||
        !dbus_message_get_args(owner.message.get(), nullptr, DBUS_TYPE_STRING, &ownerName, DBUS_TYPE_INVALID) ||
        !ownerName)
      return fail();
    const std::string compositor = ownerName;
    const char* unique = dbus_bus_get_unique_name(conn);
    if (!unique) return fail();

    // The script's file, the user's own, until the watch ends.
    // In the user's temporary folder (TMPDIR) where it names one.
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    std::string dirTemplate = (temp / "vuzorud-focus-XXXXXX").string();
    const char* made = ::mkdtemp(dirTemplate.data());
    if (!made) return fail();
    const std::filesystem::path dir = made, file = dir / "focus.js";
    std::ofstream(file) << script(unique);
    const std::string plugin = "vuzorud-focus-" + std::to_string(::getpid());
    const std::string path = file.string();
    auto loaded = bus.call(kKWin, "/Scripting", kScripting, "loadScript", [&](DBusMessage* m) {
      const char *p = path.c_str(), *n = plugin.c_str();
      dbus_message_append_args(m, DBUS_TYPE_STRING, &p, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
    });
    dbus_int32_t id = -1;
    if (loaded.ok()) dbus_message_get_args(loaded.message.get(), nullptr, DBUS_TYPE_INT32, &id, DBUS_TYPE_INVALID);
    if (id < 0 || !bus.call(kKWin, "/Scripting", kScripting, "start").ok()) {
      std::filesystem::remove_all(dir);
      return fail();
    }

    // Until stopped or the bus went.
    dbus::dispatchWhile(
        conn,
        [&](DBusMessage* in) {
          const char* sender = dbus_message_get_sender(in);
          if (!dbus_message_is_method_call(in, kInterface, "Focused") || !sender || compositor != sender) return false;
          if (auto told = toldByCall(in)) {
            std::lock_guard g(lock_);
            focused_ = told->window;
          }
          if (const dbus::Message reply{dbus_message_new_method_return(in)}) bus.send(reply.get());
          return true;
        },
        [&] { return !stopping(); }, 200);
    bus.call(kKWin, "/Scripting", kScripting, "unloadScript", [&](DBusMessage* m) {
      const char* n = plugin.c_str();
      dbus_message_append_args(m, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
    });
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::lock_guard g(lock_);
    focused_.reset();
  }

  std::mutex lock_;
  bool stop_ = false, failed_ = false;
  std::optional<FocusedWindow> focused_;
  std::thread thread_;
};

// The watch, made while the grant stands and ended with it.
struct KWinFocus::Watcher {
  std::optional<FocusedWindow> focused(const std::shared_ptr<Watcher>& self, ScreenPermission& grant) {
    if (closed() || grant.state() != ScreenPermission::State::running) {
      end();
      return std::nullopt;
    }
    std::call_once(hooked, [&] {
      grant.onEnd([weak = std::weak_ptr<Watcher>(self)] {
        const auto me = weak.lock();
        if (me) me->end();
        return me != nullptr;
      });
    });
    std::unique_ptr<Watch> ending;  // a failed one, whose thread has ended
    std::lock_guard g(lock);
    const auto now = std::chrono::steady_clock::now();
    if (watch && watch->failed()) {
      ending = std::move(watch);
      retryAt = now + kRetry;
    }
    if (!watch && now >= retryAt && !isClosed) watch = std::make_unique<Watch>();
    return watch ? watch->focused() : std::nullopt;
  }

  // The grant ended: the script goes, off the caller's thread (the compositor may be slow). The
  // ending thread holds the watch alone.
  void end() {
    std::unique_ptr<Watch> ending;
    {
      std::lock_guard g(lock);
      ending = std::move(watch);
    }
    if (ending) std::thread([w = std::move(ending)]() mutable { w.reset(); }).detach();
  }

  bool closed() {
    std::lock_guard g(lock);
    return isClosed;
  }

  std::mutex lock;
  bool isClosed = false;  // the host quits: no script again
  std::unique_ptr<Watch> watch;
  std::once_flag hooked;
  std::chrono::steady_clock::time_point retryAt{};
};

KWinFocus::KWinFocus(std::shared_ptr<ScreenPermission> grant)
    : grant_(std::move(grant)), watcher_(std::make_shared<Watcher>()) {}

// The script is unloaded now, on this thread: its watch ends with the desktop object.
KWinFocus::~KWinFocus() { close(); }

std::optional<FocusedWindow> KWinFocus::focused() { return watcher_->focused(watcher_, *grant_); }

void KWinFocus::close() {
  std::unique_ptr<Watch> ending;
  std::lock_guard g(watcher_->lock);
  watcher_->isClosed = true;
  ending = std::move(watcher_->watch);
}

}  // namespace platform::wayland
