#include "platform/linux/wayland/SelectionClipboard.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/Handles.h"
#include "kit/protocol/ClipboardContent.h"
#include "platform/linux/DBus.h"
#include "platform/linux/wayland/MutterNames.h"
#include "platform/linux/wayland/PipeText.h"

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
    newOwnerLocked({});
    ourText_.clear();
  }
  ++changes_;
}

void SelectionClipboard::newOwnerLocked(std::vector<std::string> types) {
  types_ = std::move(types);
  ours_ = false;
  ++owner_;
  readStarted_ = false;
  read_.reset();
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
  std::uint64_t owner = 0;
  {
    std::lock_guard g(lock_);
    if (ours_) return ourText_;
    if (readStarted_) return read_;
    for (const auto& t : kTextTypes)
      if (std::find(types_.begin(), types_.end(), t) != types_.end()) {
        mime = t;
        break;
      }
    if (mime.empty()) return std::nullopt;
    readStarted_ = true;
    owner = owner_;
  }
  std::thread([self = shared_from_this(), mime, owner] { self->read(mime, owner); }).detach();
  return std::nullopt;
}

void SelectionClipboard::read(const std::string& mime, std::uint64_t owner) {
  std::optional<std::string> out;
  const std::string s = session();
  if (!s.empty()) {
    dbus::Message m = newCall(s, "SelectionRead");
    const char* type = mime.c_str();
    dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &type, DBUS_TYPE_INVALID);
    const base::UniqueFd file(dbus::takeDescriptor(call(std::move(m), 1000)));
    // The owning application writes it; a second at most, as on X11.
    out = readPipeText(file.get(), kMaxText, std::chrono::seconds(1));
    // STRING is Latin-1; the other text types are UTF-8.
    if (out && mime == "STRING") out = zuzoze::ClipboardContent::fromLatin1(*out);
  }
  {
    std::lock_guard g(lock_);
    if (owner != owner_) return;
    read_ = out;
  }
  if (out) ++changes_;  // the text is in: whoever watches the count looks again
}

void SelectionClipboard::setText(const std::string& text) {
  std::uint64_t offer = 0;
  {
    std::lock_guard g(lock_);
    ourText_ = text;
    ours_ = true;
    types_.assign(std::begin(kOfferedTypes), std::end(kOfferedTypes));
    offer = ++offers_;
  }
  ++changes_;
  std::thread([self = shared_from_this(), offer] { self->offer(offer); }).detach();
}

void SelectionClipboard::offer(std::uint64_t offer) {
  {
    std::lock_guard g(lock_);
    if (offer != offers_ || !ours_) return;  // a later one is on its way, or another owner came
  }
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
      newOwnerLocked(std::move(types));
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
  // An application that pastes and never reads gets what went in within the limit, then the end.
  const bool ok = writePipeText(file.get(), text, std::chrono::milliseconds(kPasteLimitMs));
  file.reset();
  dbus::Message done = newCall(s, "SelectionWriteDone");
  dbus_bool_t success = ok;
  dbus_message_append_args(done.get(), DBUS_TYPE_UINT32, &serial, DBUS_TYPE_BOOLEAN, &success, DBUS_TYPE_INVALID);
  dbus_message_set_no_reply(done.get(), true);
  send(std::move(done));
}

}  // namespace platform::wayland
