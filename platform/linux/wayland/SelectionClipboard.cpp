#include "platform/linux/wayland/SelectionClipboard.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/Handles.h"
#include "platform/linux/DBus.h"
#include "platform/linux/wayland/MutterNames.h"

namespace platform::wayland {

namespace {

const std::vector<std::string> kTextTypes{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
const char* const kOfferedTypes[] = {"text/plain;charset=utf-8", "text/plain"};

}  // namespace

const SelectionClipboard::Dialect SelectionClipboard::kMutter{
    mutter::kRemoteDesktop, nullptr, mutter::kRemoteDesktopSession, "mime-types",
    "session-is-owner", false};
const SelectionClipboard::Dialect SelectionClipboard::kPortal{
    "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Clipboard",
    "mime_types", "session_is_owner", true};

std::vector<std::string> SelectionClipboard::types() {
  std::lock_guard g(lock_);
  return types_;
}

void SelectionClipboard::forget() {
  {
    std::lock_guard g(lock_);
    types_.clear();
    ours_ = false;
    ourText_.clear();
  }
  ++changes_;
}

dbus::Message SelectionClipboard::newCall(const std::string& session, const char* method) {
  dbus::Message m{dbus_message_new_method_call(dialect_.service, dialect_.path ? dialect_.path : session.c_str(),
                                               dialect_.iface, method)};
  if (m && dialect_.sessionFirst) {
    const char* s = session.c_str();
    dbus_message_append_args(m.get(), DBUS_TYPE_OBJECT_PATH, &s, DBUS_TYPE_INVALID);
  }
  return m;
}

std::optional<std::string> SelectionClipboard::text() {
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
  const std::string s = session();
  if (mime.empty() || s.empty()) return std::nullopt;
  dbus::Message m = newCall(s, "SelectionRead");
  const char* type = mime.c_str();
  dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &type, DBUS_TYPE_INVALID);
  const base::UniqueFd file(dbus::takeDescriptor(call(std::move(m), 1000)));
  if (!file) return std::nullopt;
  // The owning application writes it; a second at most, as on X11.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{file.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

void SelectionClipboard::setText(const std::string& text) {
  {
    std::lock_guard g(lock_);
    ourText_ = text;
    ours_ = true;
    types_.assign(std::begin(kOfferedTypes), std::end(kOfferedTypes));
  }
  ++changes_;
  const std::string s = session();
  if (s.empty()) return;
  dbus::Message m = newCall(s, "SetSelection");
  DBusMessageIter it, dict, entry, variant, array;
  dbus_message_iter_init_append(m.get(), &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &dialect_.mimeTypesKey);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
  dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &array);
  for (const char* t : kOfferedTypes) dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &t);
  dbus_message_iter_close_container(&variant, &array);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(&dict, &entry);
  dbus_message_iter_close_container(&it, &dict);
  call(std::move(m), 1000);
}

bool SelectionClipboard::onSignal(DBusMessage* m) {
  const bool owner = dbus_message_is_signal(m, dialect_.iface, "SelectionOwnerChanged");
  const bool paste = dbus_message_is_signal(m, dialect_.iface, "SelectionTransfer");
  if (!owner && !paste) return false;
  const std::string s = session();
  DBusMessageIter it;
  if (s.empty() || !dbus_message_iter_init(m, &it)) return true;
  if (dialect_.sessionFirst) {
    const char* handle = nullptr;
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_OBJECT_PATH) return true;
    dbus_message_iter_get_basic(&it, &handle);
    if (!handle || s != handle) return true;  // another session's
    dbus_message_iter_next(&it);
  } else if (!dbus_message_get_path(m) || s != dbus_message_get_path(m)) {
    return true;
  }
  if (owner) {
    bool ours = false;
    std::vector<std::string> types;
    dbus::forEachOption(&it, [&](const std::string& key, DBusMessageIter* v) {
      if (key == dialect_.mimeTypesKey) types = dbus::readStrings(v);
      if (key == dialect_.ownerKey && dbus_message_iter_get_arg_type(v) == DBUS_TYPE_BOOLEAN) {
        dbus_bool_t b = false;
        dbus_message_iter_get_basic(v, &b);
        ours = b;
      }
    });
    if (ours) return true;  // our own SetSelection, counted when it was made
    {
      std::lock_guard g(lock_);
      ours_ = false;
      types_ = std::move(types);
    }
    ++changes_;
    return true;
  }
  // SelectionTransfer: the type asked for, then the serial.
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return true;
  dbus_message_iter_next(&it);
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) return true;
  std::uint32_t serial = 0;
  dbus_message_iter_get_basic(&it, &serial);
  // Answered on another thread: the one that delivers signals may be the one the answer's replies need.
  std::thread([self = shared_from_this(), serial] { self->transfer(serial); }).detach();
  return true;
}

void SelectionClipboard::transfer(std::uint32_t serial) {
  std::string text;
  {
    std::lock_guard g(lock_);
    text = ourText_;
  }
  const std::string s = session();
  if (s.empty()) return;
  dbus::Message m = newCall(s, "SelectionWrite");
  dbus_message_append_args(m.get(), DBUS_TYPE_UINT32, &serial, DBUS_TYPE_INVALID);
  base::UniqueFd file(dbus::takeDescriptor(call(std::move(m), 1000)));
  bool ok = bool(file);
  for (std::size_t at = 0; ok && at < text.size();) {
    const ssize_t n = ::write(file.get(), text.data() + at, text.size() - at);
    if (n <= 0) ok = false;
    else at += std::size_t(n);
  }
  file.reset();
  dbus::Message done = newCall(s, "SelectionWriteDone");
  dbus_bool_t success = ok;
  dbus_message_append_args(done.get(), DBUS_TYPE_UINT32, &serial, DBUS_TYPE_BOOLEAN, &success, DBUS_TYPE_INVALID);
  dbus_message_set_no_reply(done.get(), true);
  send(std::move(done));
}

}  // namespace platform::wayland
