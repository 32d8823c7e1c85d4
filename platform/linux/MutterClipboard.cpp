// The clipboard of a GNOME Wayland desktop, through a session of the compositor's own
// org.gnome.Mutter.RemoteDesktop interface (the desktop portal here has no clipboard): the
// compositor reports each new owner (SelectionOwnerChanged), hands out the content on request
// (SelectionRead), and asks for ours whenever an application pastes (SelectionTransfer, answered
// through SelectionWrite). A thread of its own answers those requests at any time.
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/Handles.h"
#include "platform/Clipboard.h"
#include "platform/linux/DBus.h"
#include "platform/linux/WaylandBackends.h"

namespace platform::wayland {

namespace {

constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";
const std::vector<std::string> kTextTypes{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};

// The strings of an `as`, or of a struct holding one, in a variant.
std::vector<std::string> readStrings(DBusMessageIter* v) {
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

class MutterClipboard final : public Clipboard {
 public:
  ~MutterClipboard() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (conn_) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
  }

  // Null when the compositor offers no such session.
  static std::shared_ptr<MutterClipboard> open() {
    auto c = std::shared_ptr<MutterClipboard>(new MutterClipboard);
    if (!c->connect()) return nullptr;
    c->thread_ = std::thread([raw = c.get()] { raw->run(); });
    return c;
  }

  std::int64_t changeCount() override { return changes_; }
  std::vector<std::string> types() override {
    std::lock_guard g(lock_);
    return types_;
  }

  std::optional<std::string> text() override {
    std::string mime;
    {
      std::lock_guard g(lock_);
      if (ours_) return ourText_;
      for (const auto& t : kTextTypes)
        if (std::find(types_.begin(), types_.end(), t) != types_.end()) {
          mime = t;
          break;
        }
    }
    if (mime.empty()) return std::nullopt;
    DBusMessage* m = dbus_message_new_method_call(kService, path_.c_str(), kSession, "SelectionRead");
    const char* s = mime.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
    const base::UniqueFd file(dbus::callForDescriptor(conn_, m, 1000));
    if (!file) return std::nullopt;
    const int fd = file.get();
    // The owning application writes it; a second at most, as on X11.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      out.append(buf, std::size_t(n));
    }
    return out;
  }

  void setText(const std::string& text) override {
    {
      std::lock_guard g(lock_);
      ourText_ = text;
      ours_ = true;
      types_ = {"text/plain;charset=utf-8", "text/plain"};
    }
    ++changes_;
    DBusMessage* m = dbus_message_new_method_call(kService, path_.c_str(), kSession, "SetSelection");
    DBusMessageIter it, dict, entry, variant, array;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* key = "mime-types";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &array);
    for (const char* t : {"text/plain;charset=utf-8", "text/plain"}) dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &t);
    dbus_message_iter_close_container(&variant, &array);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
    dbus_message_iter_close_container(&it, &dict);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m, 1000, nullptr);
    dbus_message_unref(m);
    if (reply) dbus_message_unref(reply);
  }

 private:
  MutterClipboard() = default;

  bool call(const char* path, const char* iface, const char* method, DBusMessage** replyOut = nullptr) {
    DBusMessage* m = dbus_message_new_method_call(kService, path, iface, method);
    if (std::string(method) == "EnableClipboard") {
      DBusMessageIter it, dict;
      dbus_message_iter_init_append(m, &it);
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
      dbus_message_iter_close_container(&it, &dict);
    }
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m, 2000, nullptr);
    dbus_message_unref(m);
    if (!reply) return false;
    if (replyOut) *replyOut = reply;
    else dbus_message_unref(reply);
    return true;
  }

  bool connect() {
    conn_ = dbus::openPrivate(false, nullptr);
    if (!conn_) return false;
    DBusMessage* reply = nullptr;
    if (!call("/org/gnome/Mutter/RemoteDesktop", kService, "CreateSession", &reply)) return false;
    const char* path = nullptr;
    const bool ok = dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) && path;
    if (ok) path_ = path;
    dbus_message_unref(reply);
    if (!ok) return false;
    const std::string match = "type='signal',interface='" + std::string(kSession) + "',path='" + path_ + "'";
    dbus_bus_add_match(conn_, match.c_str(), nullptr);
    return call(path_.c_str(), kSession, "Start") && call(path_.c_str(), kSession, "EnableClipboard");
  }

  void run() {
    dbus_connection_add_filter(
        conn_,
        [](DBusConnection*, DBusMessage* m, void* data) {
          static_cast<MutterClipboard*>(data)->signal(m);
          return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        },
        this, nullptr);
    while (!stopping_ && dbus_connection_read_write_dispatch(conn_, 100)) {
    }
  }

  void signal(DBusMessage* m) {
    if (dbus_message_is_signal(m, kSession, "SelectionOwnerChanged")) {
      DBusMessageIter it, dict;
      if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return;
      bool ours = false;
      std::vector<std::string> types;
      dbus_message_iter_recurse(&it, &dict);
      while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, variant;
        dbus_message_iter_recurse(&dict, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        if (key && std::string(key) == "mime-types") types = readStrings(&variant);
        if (key && std::string(key) == "session-is-owner" &&
            dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
          dbus_bool_t b = false;
          dbus_message_iter_get_basic(&variant, &b);
          ours = b;
        }
        dbus_message_iter_next(&dict);
      }
      if (ours) return;  // our own SetSelection, counted when it was made
      {
        std::lock_guard g(lock_);
        ours_ = false;
        types_ = std::move(types);
      }
      ++changes_;
    } else if (dbus_message_is_signal(m, kSession, "SelectionTransfer")) {
      const char* mime = nullptr;
      std::uint32_t serial = 0;
      if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &mime, DBUS_TYPE_UINT32, &serial, DBUS_TYPE_INVALID))
        return;
      // Answered on another thread: this one dispatches the replies the answer waits for.
      std::thread([this, serial] { transfer(serial); }).detach();
    }
  }

  void transfer(std::uint32_t serial) {
    std::string text;
    {
      std::lock_guard g(lock_);
      text = ourText_;
    }
    DBusMessage* m = dbus_message_new_method_call(kService, path_.c_str(), kSession, "SelectionWrite");
    dbus_message_append_args(m, DBUS_TYPE_UINT32, &serial, DBUS_TYPE_INVALID);
    base::UniqueFd file(dbus::callForDescriptor(conn_, m, 1000));
    bool ok = bool(file);
    for (std::size_t at = 0; ok && at < text.size();) {
      const ssize_t n = ::write(file.get(), text.data() + at, text.size() - at);
      if (n <= 0) ok = false;
      else at += std::size_t(n);
    }
    file.reset();
    DBusMessage* done = dbus_message_new_method_call(kService, path_.c_str(), kSession, "SelectionWriteDone");
    dbus_bool_t success = ok;
    dbus_message_append_args(done, DBUS_TYPE_UINT32, &serial, DBUS_TYPE_BOOLEAN, &success, DBUS_TYPE_INVALID);
    dbus_message_set_no_reply(done, true);
    dbus_connection_send(conn_, done, nullptr);
    dbus_connection_flush(conn_);
    dbus_message_unref(done);
  }

  DBusConnection* conn_ = nullptr;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> changes_{0};
  std::mutex lock_;
  std::vector<std::string> types_;
  bool ours_ = false;
  std::string ourText_;
};

}  // namespace

std::shared_ptr<Clipboard> openClipboard() { return MutterClipboard::open(); }

}  // namespace platform::wayland
