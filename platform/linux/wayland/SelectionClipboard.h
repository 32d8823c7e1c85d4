#pragma once
// Clipboard text through the selection calls of a remote-desktop session, as GNOME's own
// remote-desktop interface and the desktop portal's Clipboard both speak them: the desktop reports
// each new owner (SelectionOwnerChanged), hands out the content on request (SelectionRead), and asks
// for ours whenever an application pastes (SelectionTransfer, answered through SelectionWrite and
// SelectionWriteDone). The two differ in names, and the portal's calls and signals carry the
// session handle first where GNOME's are made on the session's own object.
//
// No call waits for the desktop: text() answers from what was read, and starts a read on a thread
// of its own where nothing was yet (the change count grows when the text is in); a read takes at
// most kMaxText bytes and a second; setText offers in the background; a paste is answered on a
// thread of its own within kPasteLimit.
#include <dbus/dbus.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/ClipboardContent.h"
#include "platform/Clipboard.h"
#include "platform/linux/DBus.h"

namespace platform::wayland {

class SelectionClipboard : public Clipboard, public std::enable_shared_from_this<SelectionClipboard> {
 public:
  struct Dialect {
    const char* service;
    const char* path;  // null: the session's own object
    const char* iface;
    const char* mimeTypesKey;
    const char* ownerKey;
    bool sessionFirst;  // the session handle leads every call and signal
  };
  static const Dialect kMutter, kPortal;
  // The most a client takes (a longer text is not offered to it): longer is not read on.
  static constexpr std::size_t kMaxText = zuzoze::ClipboardContent::maxTextBytes;
  static constexpr int kPasteLimitMs = 5000;

  std::int64_t changeCount() override { return changes_; }
  std::vector<std::string> types() override;
  std::optional<std::string> text() override;
  void setText(const std::string& text) override;

  // Takes a signal of the session's selection; false when it is none of them. Never waits: a
  // paste is answered on a thread of its own.
  bool onSignal(DBusMessage* m);

 protected:
  explicit SelectionClipboard(const Dialect& dialect) : dialect_(dialect) {}
  // The session the calls go to; empty while there is none.
  virtual std::string session() = 0;
  // Sends the call (and drops it) and waits for its reply; null on failure or when there is no bus.
  virtual dbus::Message call(dbus::Message m, int timeoutMs) = 0;
  // Sends the call (and drops it) without waiting.
  virtual void send(dbus::Message m) = 0;
  // A new session: what the last one knew of the clipboard is gone.
  void forget();

 private:
  dbus::Message newCall(const std::string& session, const char* method);
  void transfer(std::uint32_t serial);
  void read(const std::string& mime, std::uint64_t owner);
  void offer(std::uint64_t offer);
  // Another owner's text (nothing yet read of it), with these types.
  void newOwnerLocked(std::vector<std::string> types);

  const Dialect& dialect_;
  std::atomic<std::int64_t> changes_{0};
  std::mutex lock_;
  std::vector<std::string> types_;
  bool ours_ = false;
  std::string ourText_;
  std::uint64_t owner_ = 0;  // counts the owners seen: a read for an earlier one is dropped
  bool readStarted_ = false;          // a read of the current owner's text was started
  std::optional<std::string> read_;  // its text, once read
  std::uint64_t offers_ = 0;         // counts our offers: only the last is sent
};

}  // namespace platform::wayland
