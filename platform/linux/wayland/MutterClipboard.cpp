// The clipboard of a Wayland desktop: the portal's where it has one, else (GNOME before its portal
// had one) a session of the compositor's own org.gnome.Mutter.RemoteDesktop interface. A thread
// of its own delivers the session's signals, so that a paste is answered at any time.
#include <dbus/dbus.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/wayland/LentClipboard.h"

#include "platform/linux/DBus.h"
#include "platform/linux/wayland/DataControlClipboard.h"
#include "platform/linux/wayland/MutterNames.h"
#include "platform/linux/wayland/MutterVirtualMonitor.h"
#include "platform/linux/wayland/SelectionClipboard.h"

namespace platform::wayland {

namespace {


class MutterClipboard final : public SelectionClipboard {
 public:
  MutterClipboard() : SelectionClipboard(kMutter) {}
  // Once read, the connection is closed by its reading thread when the clipboard is gone: closing
  // it here could pull its watches from under that thread. The clipboard holds a reference only.

  // Null when the compositor offers no such session.
  static std::shared_ptr<Clipboard> open() {
    auto c = std::make_shared<MutterClipboard>();
    if (!c->connect()) return nullptr;
    // The thread holds a weak reference: the clipboard ends with its last user. Dispatching, not
    // popping, hands the replies that other threads wait for to them.
    dbus_connection_add_filter(
        c->conn_.get(),
        [](DBusConnection*, DBusMessage* m, void* data) {
          if (auto self = static_cast<std::weak_ptr<MutterClipboard>*>(data)->lock()) self->onSignal(m);
          return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        },
        new std::weak_ptr<MutterClipboard>(c), [](void* data) { delete static_cast<std::weak_ptr<MutterClipboard>*>(data); });
    std::thread([weak = std::weak_ptr<MutterClipboard>(c), owned = std::move(c->owned_), path = c->path_]() mutable {
      DBusConnection* conn = owned.get();
      while (!weak.expired() && dbus_connection_read_write_dispatch(conn, 100)) {
      }
      // The session ends now, not once the compositor sees the connection go.
      dbus::Message stop{
          dbus_message_new_method_call(mutter::kRemoteDesktop, path.c_str(), mutter::kRemoteDesktopSession, "Stop")};
      dbus_connection_send(conn, stop.get(), nullptr);
      dbus_connection_flush(conn);
      owned.reset();
    }).detach();
    return c;
  }

 protected:
  std::string session() override { return path_; }
  dbus::Message call(dbus::Message m, int timeoutMs) override {
    return dbus::Message{dbus_connection_send_with_reply_and_block(conn_.get(), m.get(), timeoutMs, nullptr)};
  }
  void send(dbus::Message m) override {
    dbus_connection_send(conn_.get(), m.get(), nullptr);
    dbus_connection_flush(conn_.get());
  }

 private:
  bool callSession(const char* method) {
    dbus::Message m{dbus_message_new_method_call(mutter::kRemoteDesktop, path_.c_str(), mutter::kRemoteDesktopSession, method)};
    if (std::string(method) == "EnableClipboard") {
      DBusMessageIter it, dict;
      dbus_message_iter_init_append(m.get(), &it);
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
      dbus_message_iter_close_container(&it, &dict);
    }
    return call(std::move(m), 2000) != nullptr;
  }

  bool connect() {
    owned_ = dbus::openPrivate(false, nullptr);
    if (!owned_) return false;
    conn_ = dbus::refer(owned_.get());
    const dbus::Message reply = call(
        dbus::Message{dbus_message_new_method_call(mutter::kRemoteDesktop, mutter::kRemoteDesktopPath, mutter::kRemoteDesktop, "CreateSession")},
        2000);
    if (!reply) return false;
    const char* path = nullptr;
    const bool ok = dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) && path;
    if (!ok) return false;
    path_ = path;
    const std::string match = "type='signal',interface='" + std::string(mutter::kRemoteDesktopSession) + "',path='" + path_ + "'";
    dbus_bus_add_match(conn_.get(), match.c_str(), nullptr);
    return callSession("Start") && callSession("EnableClipboard");
  }

  dbus::Connection owned_;  // until its reading thread takes it
  dbus::ConnectionRef conn_;
  std::string path_;
};

// GNOME, KDE and wlroots compositors lend their clipboard to any program that asks: the host
// holds one only while the user's approval of remote interaction stands, made anew (on a thread of
// its own: the compositor may be slow to answer) for each approved portal session and ended with
// it. Its change count keeps growing across those sessions.
class ApprovedClipboard final : public Clipboard, public std::enable_shared_from_this<ApprovedClipboard> {
 public:
  ApprovedClipboard(std::weak_ptr<PortalSession> portal, std::function<std::shared_ptr<Clipboard>()> make)
      : portal_(std::move(portal)), make_(std::move(make)) {}
  // Made under the grant, the compositor's session goes when the grant ends, whoever is using it.
  static std::shared_ptr<ApprovedClipboard> make(const std::shared_ptr<PortalSession>& portal,
                                                 std::function<std::shared_ptr<Clipboard>()> make) {
    auto c = std::make_shared<ApprovedClipboard>(portal, std::move(make));
    portal->onEnd([weak = c->weak_from_this()] {
      const auto self = weak.lock();
      if (!self) return false;
      std::shared_ptr<Clipboard> ended;
      {
        std::lock_guard g(self->lock_);
        if (self->inner_) self->offset_ += self->inner_->changeCount() + 1;
        ended = std::move(self->inner_);
      }
      // Off this thread, which may be the main one: the compositor may be slow to answer.
      if (ended) std::thread([ended = std::move(ended)] {}).detach();
      return true;
    });
    return c;
  }
  std::int64_t changeCount() override {
    auto c = current();
    std::lock_guard g(lock_);
    return offset_ + (c ? c->changeCount() : 0);
  }
  std::vector<std::string> types() override {
    auto c = current();
    return c ? c->types() : std::vector<std::string>{};
  }
  std::optional<std::string> text() override {
    auto c = current();
    return c ? c->text() : std::nullopt;
  }
  void setText(const std::string& text) override {
    if (auto c = current()) c->setText(text);
  }

 private:
  // The grant's session now, and whether it runs approved; not approved once the session went.
  static std::pair<bool, std::uint64_t> grantOf(const std::weak_ptr<PortalSession>& weak) {
    const auto portal = weak.lock();
    if (!portal) return {false, 0};
    return {approvedForInput(*portal), portal->generation()};
  }
  std::shared_ptr<Clipboard> current() {
    const auto [approved, generation] = grantOf(portal_);
    std::lock_guard g(lock_);
    if (inner_ && (!approved || generation != triedIn_)) {
      offset_ += inner_->changeCount() + 1;
      inner_.reset();
    }
    // One try per approved session: a compositor without the interface is not asked again and again.
    if (approved && !inner_ && generation != triedIn_) {
      triedIn_ = generation;
      std::thread([weak = weak_from_this(), portal = portal_, make = make_, generation = generation] {
        auto made = make();
        auto self = weak.lock();
        if (!self || !made) return;
        const bool still = grantOf(portal) == std::pair{true, generation};
        std::lock_guard g(self->lock_);
        if (!still || self->triedIn_ != generation || self->inner_) return;
        self->inner_ = std::move(made);
      }).detach();
    }
    return inner_;
  }

  const std::weak_ptr<PortalSession> portal_;
  const std::function<std::shared_ptr<Clipboard>()> make_;
  std::mutex lock_;
  std::shared_ptr<Clipboard> inner_;
  std::int64_t offset_ = 0;
  std::uint64_t triedIn_ = 0;  // the session last tried for: the one inner_ is made in, while there is one
};

}  // namespace

std::shared_ptr<Clipboard> compositorClipboard(const std::shared_ptr<PortalSession>& portal) {
  if (!dbus::hasOwner(mutter::kRemoteDesktop)) return nullptr;
  return ApprovedClipboard::make(portal, [] { return MutterClipboard::open(); });
}

std::shared_ptr<Clipboard> openClipboard(const std::shared_ptr<PortalSession>& session, const DesktopFacts& facts,
                                         const std::shared_ptr<WaylandLink>& link, std::string* why) {
  auto& portal = *session;
  if (auto shared = portal.clipboard()) return shared;
  std::string none = "this desktop lends its clipboard to no program";
  std::shared_ptr<Clipboard> lent;
  if (!portal.offersInput()) {
    none = "this desktop's portal has no remote input, which the clipboard goes with";
  } else if (facts.compositorSessions) {
    lent = compositorClipboard(session);
  } else if (facts.dataControlClipboard) {
    // Asked whether the compositor has the interface at all: a connection made and dropped.
    if (openDataControlClipboard(*link))
      lent = ApprovedClipboard::make(session, [link] { return openDataControlClipboard(*link); });
    else none = "the compositor offers no data-control clipboard";
  }
  if (!lent && why) *why = none;
  return lent;
}

}  // namespace platform::wayland
