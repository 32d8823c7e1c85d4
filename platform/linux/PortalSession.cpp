// The desktop portals over a private session-bus connection (libdbus). Each portal call answers
// with a request object whose Response signal carries the result; the Start response waits for
// the user at the dialog. The connection lives as long as the session: the portal ends a session
// whose caller left the bus.
#include "platform/PortalSession.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/Handles.h"
#include "platform/linux/DBus.h"
#include "platform/linux/SelectionClipboard.h"

namespace platform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemote = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kClip = "org.freedesktop.portal.Clipboard";
// How long the user may take at the dialog before the host gives up asking.
constexpr auto kDialogLimit = std::chrono::minutes(5);
// How long one input event may take to be taken by the portal.
constexpr int kInputMs = 1000;

// One a{sv} entry being written.
struct Option {
  const char* key;
  int type;  // DBUS_TYPE_STRING, _UINT32 or _BOOLEAN
  std::string text;
  std::uint32_t number = 0;
};

void appendOptions(DBusMessageIter* it, const std::vector<Option>& options) {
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

std::optional<std::pair<int, int>> readPair(DBusMessageIter* v) {
  if (dbus_message_iter_get_arg_type(v) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter s;
  dbus_message_iter_recurse(v, &s);
  int a = 0, b = 0;
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) return std::nullopt;
  dbus_message_iter_get_basic(&s, &a);
  dbus_message_iter_next(&s);
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) return std::nullopt;
  dbus_message_iter_get_basic(&s, &b);
  return std::pair{a, b};
}

struct Response {
  std::uint32_t code = 2;  // 0 granted, 1 cancelled by the user, 2 other
  std::string sessionHandle, restoreToken;
  std::uint32_t devices = 0;
  std::vector<PortalStream> streams;
  bool clipboard = false;
};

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
          dbus::forEachOption(&s, [&](const std::string& k, DBusMessageIter* p) {
            if (k == "position")
              if (auto xy = readPair(p)) stream.x = xy->first, stream.y = xy->second;
            if (k == "size")
              if (auto wh = readPair(p)) stream.width = wh->first, stream.height = wh->second;
          });
          if (stream.width > 0 && stream.height > 0) r.streams.push_back(stream);
        }
        dbus_message_iter_next(&list);
      }
    }
  });
  return r;
}

std::string readToken(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path);
  std::string token;
  std::getline(in, token);
  return token;
}

void writeToken(const std::string& path, const std::string& token) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string part = path + ".part";
  base::UniqueFd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return;
  ::fchmod(file.get(), 0600);
  const std::string line = token + "\n";
  const bool ok = ::write(file.get(), line.data(), line.size()) == ssize_t(line.size()) && file.close() == 0;
  if (ok) std::filesystem::rename(part, path, ec);
  else std::filesystem::remove(part, ec);
}

class PortalSessionImpl;

// The session's clipboard: its calls go over the session's connection, its signals come from the
// session's reading of the bus.
class PortalClipboard final : public wayland::SelectionClipboard {
 public:
  explicit PortalClipboard(PortalSessionImpl& owner) : SelectionClipboard(kPortal), owner_(owner) {}
  void renew() { forget(); }

 protected:
  std::string session() override;
  DBusMessage* call(DBusMessage* m, int timeoutMs) override;
  void send(DBusMessage* m) override;

 private:
  PortalSessionImpl& owner_;
};

class PortalSessionImpl final : public PortalSession {
 public:
  ~PortalSessionImpl() override {
    // Process exit: the opener may be waiting at the dialog; it is left to the exit.
    if (opener_.joinable()) opener_.detach();
  }

  void setTokenFile(const std::string& path) override {
    std::lock_guard g(lock_);
    tokenFile_ = path;
  }

  void open(bool again) override {
    std::lock_guard g(lock_);
    if (state_ == State::running || state_ == State::opening) return;
    if (state_ == State::refused && !again) return;
    state_ = State::opening;
    why_ = "waiting for the desktop's sharing dialog";
    if (opener_.joinable()) opener_.join();  // the last one has ended: it left `opening`
    opener_ = std::thread([this] { run(); });
  }

  bool ensure(std::chrono::milliseconds limit) override {
    if (state() != State::running) open(false);
    std::unique_lock l(lock_);
    changed_.wait_for(l, limit, [&] { return state_ != State::opening; });
    return state_ == State::running;
  }

  State state() override {
    drain();
    std::lock_guard g(lock_);
    return state_;
  }

  std::string why() override {
    std::lock_guard g(lock_);
    return why_;
  }

  std::vector<PortalStream> streams() override {
    std::lock_guard g(lock_);
    return state_ == State::running ? streams_ : std::vector<PortalStream>{};
  }

  std::uint64_t generation() override {
    std::lock_guard g(lock_);
    return generation_;
  }

  int openPipeWireRemote() override {
    std::string session;
    {
      std::lock_guard g(lock_);
      if (state_ != State::running) return -1;
      session = session_;
    }
    std::lock_guard b(busLock_);
    if (!conn_) return -1;
    DBusMessage* m = dbus_message_new_method_call(kPortal, kPath, kCast, "OpenPipeWireRemote");
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    const char* s = session.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s);
    appendOptions(&it, {});
    return dbus::callForDescriptor(conn_, m, 5000);
  }

  bool injects() override {
    std::lock_guard g(lock_);
    return state_ == State::running && (devices_ & 3) == 3;
  }

  std::shared_ptr<Clipboard> clipboard() override {
    std::lock_guard g(clipLock_);
    if (clipChecked_) return clip_;
    dbus::Bus bus(false);
    auto r = bus.call(kPortal, kPath, "org.freedesktop.DBus.Properties", "Get", [](DBusMessage* m) {
      const char *iface = kClip, *property = "version";
      dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    });
    DBusMessageIter it, v;
    std::uint32_t version = 0;
    if (r.ok() && dbus_message_iter_init(r.message, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&it, &v);
      if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(&v, &version);
    }
    // A portal that answered has said; one not (yet) on the bus is asked again next time.
    const bool portalAbsent = !r.ok() && (r.errorName == DBUS_ERROR_SERVICE_UNKNOWN ||
                                          r.errorName == DBUS_ERROR_NAME_HAS_NO_OWNER || !bus);
    if (portalAbsent) return nullptr;
    clipChecked_ = true;
    if (version >= 1) {
      clip_ = std::make_shared<PortalClipboard>(*this);
      // A paste waits for our answer: read the bus often, not only when the state is asked.
      std::thread([this] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          drain();
        }
      }).detach();
    }
    return clip_;
  }

  // For the clipboard: its session while one with the clipboard runs, else empty.
  std::string clipboardSession() {
    {
      std::lock_guard g(lock_);
      if (state_ != State::running || !clipboardOn_) return {};
    }
    std::lock_guard b(busLock_);
    return session_;
  }
  DBusMessage* clipboardCall(DBusMessage* m, int timeoutMs) {
    DBusMessage* reply = nullptr;
    {
      std::lock_guard b(busLock_);
      if (conn_) reply = dbus_connection_send_with_reply_and_block(conn_, m, timeoutMs, nullptr);
    }
    dbus_message_unref(m);
    return reply;
  }
  void clipboardSend(DBusMessage* m) {
    {
      std::lock_guard b(busLock_);
      if (conn_) {
        dbus_connection_send(conn_, m, nullptr);
        dbus_connection_flush(conn_);
      }
    }
    dbus_message_unref(m);
  }

  void pointerMotion(std::uint32_t node, double x, double y) override {
    notify("NotifyPointerMotionAbsolute", [&](DBusMessageIter* it) {
      dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &node);
      dbus_message_iter_append_basic(it, DBUS_TYPE_DOUBLE, &x);
      dbus_message_iter_append_basic(it, DBUS_TYPE_DOUBLE, &y);
    });
  }
  void pointerButton(int code, bool down) override { notifyPress("NotifyPointerButton", code, down); }
  void pointerAxis(double dx, double dy, bool finish) override {
    std::vector<Option> options;
    if (finish) options.push_back({"finish", DBUS_TYPE_BOOLEAN, {}, 1});
    notify(
        "NotifyPointerAxis",
        [&](DBusMessageIter* it) {
          dbus_message_iter_append_basic(it, DBUS_TYPE_DOUBLE, &dx);
          dbus_message_iter_append_basic(it, DBUS_TYPE_DOUBLE, &dy);
        },
        options);
  }
  void pointerAxisDiscrete(int axis, int steps) override {
    std::uint32_t a = std::uint32_t(axis);
    notify("NotifyPointerAxisDiscrete", [&](DBusMessageIter* it) {
      dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &a);
      dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &steps);
    });
  }
  void keyboardKeycode(int code, bool down) override { notifyPress("NotifyKeyboardKeycode", code, down); }
  void keyboardKeysym(std::uint32_t keysym, bool down) override {
    notifyPress("NotifyKeyboardKeysym", std::int32_t(keysym), down);
  }
  // A button, key code or keysym pressed or released: the code, then the state.
  void notifyPress(const char* method, std::int32_t code, bool down) {
    const std::uint32_t state = down ? 1 : 0;
    notify(method, [&](DBusMessageIter* it) {
      dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &code);
      dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &state);
    });
  }

 private:
  // The opener thread: one whole session set-up, from CreateSession to Start's answer.
  void run() {
    std::string token, tokenFile;
    {
      std::lock_guard g(lock_);
      tokenFile = tokenFile_;
    }
    token = readToken(tokenFile);
    Response start;
    std::string failure;
    bool refused = false;
    {
      std::lock_guard b(busLock_);
      closeBusLocked();
      failure = connectLocked();
      std::string session;
      const std::uint32_t version = failure.empty() ? remoteVersionLocked() : 0;
      // Version 2 and later remember the approval of a remote-desktop session.
      const bool persist = version >= 2;
      auto step = [&](const char* iface, const char* method, std::vector<Option> options, bool withSession,
                      std::chrono::milliseconds limit) -> std::optional<Response> {
        if (!failure.empty()) return std::nullopt;
        auto r = requestLocked(iface, method, withSession ? session : std::string(), std::move(options), limit, &failure);
        if (r && r->code != 0) {
          refused = r->code == 1;
          failure = r->code == 1 ? "the sharing was refused at the desktop's dialog"
                                 : std::string("the desktop portal ended the request (") + method + ")";
          return std::nullopt;
        }
        return r;
      };
      const auto quick = std::chrono::milliseconds(30000);
      if (auto r = step(kRemote, "CreateSession", {{"session_handle_token", DBUS_TYPE_STRING, handleToken()}}, false,
                        quick)) {
        session = r->sessionHandle;
        if (session.empty()) failure = "the desktop portal gave no session";
      }
      std::vector<Option> devices{{"types", DBUS_TYPE_UINT32, {}, 3}};  // keyboard and pointer
      if (persist) {
        devices.push_back({"persist_mode", DBUS_TYPE_UINT32, {}, 2});
        if (!token.empty()) devices.push_back({"restore_token", DBUS_TYPE_STRING, token});
      }
      step(kRemote, "SelectDevices", devices, true, quick);
      // Every monitor, the cursor as metadata where offered (else embedded in the picture).
      const std::uint32_t cursorModes = failure.empty() ? castCursorModesLocked() : 0;
      const std::uint32_t cursorMode = (cursorModes & 4) ? 4 : (cursorModes & 2) ? 2 : 1;
      // The clipboard, where the portal has one, is asked for before Start; Start says if it is shared.
      if (failure.empty() && propertyLocked(kClip, "version") >= 1) requestClipboardLocked(session);
      step(kCast, "SelectSources",
           {{"types", DBUS_TYPE_UINT32, {}, 1}, {"multiple", DBUS_TYPE_BOOLEAN, {}, 1},
            {"cursor_mode", DBUS_TYPE_UINT32, {}, cursorMode}},
           true, quick);
      if (auto r = step(kRemote, "Start", {}, true, kDialogLimit)) start = *r;
      if (failure.empty() && start.streams.empty()) failure = "the desktop portal shares no monitor";
      if (failure.empty()) {
        session_ = session;
        // The first key of a new session only makes its keyboard: press Shift once beforehand,
        // so that no key of the user's is lost.
        if (start.devices & 1) {
          keySendLocked(42, true);
          keySendLocked(42, false);
        }
      } else {
        closeBusLocked();
      }
    }
    if (failure.empty() && (start.devices & 1)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (failure.empty() && !start.restoreToken.empty()) writeToken(tokenFile, start.restoreToken);
    std::lock_guard g(lock_);
    if (failure.empty()) {
      state_ = State::running;
      why_.clear();
      streams_ = start.streams;
      devices_ = start.devices;
      clipboardOn_ = start.clipboard;
      if (auto c = clipboardObject()) c->renew();
      ++generation_;
    } else {
      state_ = refused ? State::refused : State::failed;
      why_ = failure;
      streams_.clear();
    }
    changed_.notify_all();
  }

  std::string handleToken() { return "vz" + std::to_string(::getpid()) + "_" + std::to_string(++tokens_); }

  // busLock_ held.
  std::string connectLocked() {
    std::string error;
    conn_ = dbus::openPrivate(false, &error);
    if (!conn_)
      return error.empty() ? "there is no session bus to reach the desktop portal"
                           : "the session bus cannot be joined: " + error;
    unique_ = dbus_bus_get_unique_name(conn_);
    dbus_bus_add_match(conn_, "type='signal',interface='org.freedesktop.portal.Request',member='Response'", nullptr);
    dbus_bus_add_match(conn_, "type='signal',interface='org.freedesktop.portal.Session',member='Closed'", nullptr);
    dbus_bus_add_match(conn_, "type='signal',interface='org.freedesktop.portal.Clipboard'", nullptr);
    dbus_bus_add_match(conn_,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='org.freedesktop.portal.Desktop'",
                       nullptr);
    return {};
  }

  void closeBusLocked() {
    if (!conn_) return;
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
    conn_ = nullptr;
    session_.clear();
  }

  std::uint32_t propertyLocked(const char* iface, const char* property) {
    DBusMessage* m = dbus_message_new_method_call(kPortal, kPath, "org.freedesktop.DBus.Properties", "Get");
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    DBusError e;
    dbus_error_init(&e);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m, 5000, &e);
    dbus_message_unref(m);
    dbus_error_free(&e);
    std::uint32_t value = 0;
    DBusMessageIter it, v;
    if (reply && dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&it, &v);
      if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(&v, &value);
    }
    if (reply) dbus_message_unref(reply);
    return value;
  }
  std::uint32_t remoteVersionLocked() { return propertyLocked(kRemote, "version"); }
  std::uint32_t castCursorModesLocked() { return propertyLocked(kCast, "AvailableCursorModes"); }

  void requestClipboardLocked(const std::string& session) {
    DBusMessage* m = dbus_message_new_method_call(kPortal, kPath, kClip, "RequestClipboard");
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    const char* s = session.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s);
    appendOptions(&it, {});
    // Without it the session goes on without a clipboard.
    if (DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m, 5000, nullptr))
      dbus_message_unref(reply);
    dbus_message_unref(m);
  }

  // One portal request: the call, then its Response signal. Nothing when the call failed
  // (`failure` says why) or no answer came within `limit`.
  std::optional<Response> requestLocked(const char* iface, const char* method, const std::string& session,
                                        std::vector<Option> options, std::chrono::milliseconds limit,
                                        std::string* failure) {
    const std::string token = handleToken();
    options.push_back({"handle_token", DBUS_TYPE_STRING, token});
    DBusMessage* m = dbus_message_new_method_call(kPortal, kPath, iface, method);
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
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
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m, 30000, &e);
    dbus_message_unref(m);
    if (!reply) {
      *failure = std::string("the desktop portal did not take ") + method + ": " +
                 (e.message ? e.message : "no answer");
      dbus_error_free(&e);
      return std::nullopt;
    }
    const char* handle = nullptr;
    std::string requestPath;
    if (dbus_message_get_args(reply, &e, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) && handle)
      requestPath = handle;
    dbus_message_unref(reply);
    dbus_error_free(&e);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (DBusMessage* in = dbus_connection_pop_message(conn_)) {
        const bool ours = dbus_message_is_signal(in, "org.freedesktop.portal.Request", "Response") &&
                          dbus_message_get_path(in) && requestPath == dbus_message_get_path(in);
        std::optional<Response> r;
        if (ours) r = parseResponse(in);
        dbus_message_unref(in);
        if (r) return r;
      }
      if (!dbus_connection_read_write(conn_, 200)) break;
    }
    *failure = std::string("the desktop portal did not answer ") + method;
    return std::nullopt;
  }

  void keySendLocked(int code, bool down) {
    std::uint32_t state = down ? 1 : 0;
    sendLocked("NotifyKeyboardKeycode", [&](DBusMessageIter* it) {
      dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &code);
      dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &state);
    }, {});
  }

  void sendLocked(const char* method, const std::function<void(DBusMessageIter*)>& args,
                  const std::vector<Option>& options) {
    if (!conn_ || session_.empty()) return;
    DBusMessage* m = dbus_message_new_method_call(kPortal, kPath, kRemote, method);
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    const char* s = session_.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s);
    appendOptions(&it, options);
    args(&it);
    // Each call waits for its answer: the portal handles calls on several threads, and an event
    // sent before the last one was taken may overtake it (a key before its Shift).
    if (DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m, kInputMs, nullptr))
      dbus_message_unref(reply);
    dbus_message_unref(m);
  }

  void notify(const char* method, const std::function<void(DBusMessageIter*)>& args,
              const std::vector<Option>& options = {}) {
    {
      std::lock_guard g(lock_);
      if (state_ != State::running) return;
    }
    std::lock_guard b(busLock_);
    sendLocked(method, args, options);
  }

  // Reads what the bus reported while nobody waited: the session closed or the portal left.
  void drain() {
    std::unique_lock b(busLock_, std::try_to_lock);
    if (!b.owns_lock() || !conn_) return;
    std::optional<std::string> ended;
    std::vector<DBusMessage*> clip;  // given to the clipboard once the bus is free again
    if (!dbus_connection_read_write(conn_, 0)) ended = "the session bus went away";
    while (DBusMessage* in = dbus_connection_pop_message(conn_)) {
      if (dbus_message_has_interface(in, kClip)) {
        clip.push_back(in);
        continue;
      }
      if (dbus_message_is_signal(in, "org.freedesktop.portal.Session", "Closed") && dbus_message_get_path(in) &&
          session_ == dbus_message_get_path(in))
        ended = "the desktop closed the sharing session";
      if (dbus_message_is_signal(in, "org.freedesktop.DBus", "NameOwnerChanged")) {
        const char *name = nullptr, *from = nullptr, *to = nullptr;
        if (dbus_message_get_args(in, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &from, DBUS_TYPE_STRING, &to,
                                  DBUS_TYPE_INVALID) &&
            to && !*to)
          ended = "the desktop portal went away";
      }
      dbus_message_unref(in);
    }
    if (ended) closeBusLocked();
    b.unlock();
    if (auto c = clipboardObject())
      for (DBusMessage* m : clip) c->onSignal(m);
    for (DBusMessage* m : clip) dbus_message_unref(m);
    if (!ended) return;
    std::lock_guard g(lock_);
    if (state_ == State::running) {
      state_ = State::closed;
      why_ = *ended;
      streams_.clear();
      changed_.notify_all();
    }
  }

  std::mutex lock_;  // state; never held while waiting for the bus
  std::condition_variable changed_;
  State state_ = State::closed;
  std::string why_ = "the sharing session is not open";
  std::vector<PortalStream> streams_;
  std::uint32_t devices_ = 0;
  bool clipboardOn_ = false;
  std::uint64_t generation_ = 0;
  std::string tokenFile_;
  std::thread opener_;

  std::mutex busLock_;  // the connection and the session handle
  DBusConnection* conn_ = nullptr;
  std::string unique_, session_;
  std::atomic<int> tokens_{0};

  std::shared_ptr<PortalClipboard> clipboardObject() {
    std::lock_guard g(clipLock_);
    return clip_;
  }
  std::mutex clipLock_;  // the clipboard, made at its first use where the portal has one
  bool clipChecked_ = false;
  std::shared_ptr<PortalClipboard> clip_;
};

std::string PortalClipboard::session() { return owner_.clipboardSession(); }
DBusMessage* PortalClipboard::call(DBusMessage* m, int timeoutMs) { return owner_.clipboardCall(m, timeoutMs); }
void PortalClipboard::send(DBusMessage* m) { owner_.clipboardSend(m); }

}  // namespace

PortalSession& PortalSession::shared() {
  static PortalSessionImpl* session = new PortalSessionImpl;  // lives as long as the process
  return *session;
}

const char* name(PortalSession::State state) {
  switch (state) {
    case PortalSession::State::closed: return "closed";
    case PortalSession::State::opening: return "opening";
    case PortalSession::State::running: return "running";
    case PortalSession::State::refused: return "refused";
    case PortalSession::State::failed: return "failed";
  }
  return "closed";
}

}  // namespace platform
