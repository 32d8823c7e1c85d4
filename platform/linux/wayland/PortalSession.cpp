// The portal core every Wayland desktop shares: the desktop portals over a private session-bus
// connection (libdbus). Each portal call answers with a request object whose Response signal
// carries the result; the Start response waits for the user at the dialog. The connection lives as
// long as the session: the portal ends a session whose caller left the bus. What differs between
// desktops is read from their table of facts (DesktopFacts.h); the monitors' names and places from
// MonitorLayout.h; GNOME's own sessions from MutterReshare.h.
#include "platform/PortalSession.h"

#include <dbus/dbus.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/Handles.h"
#include "platform/linux/DBus.h"
#include "platform/linux/wayland/CompositorOutputs.h"
#include "platform/linux/wayland/DesktopFacts.h"
#include "platform/linux/wayland/MonitorLayout.h"
#include "platform/linux/wayland/MutterNames.h"
#include "platform/linux/wayland/MutterReshare.h"
#include "platform/linux/wayland/PortalBus.h"
#include "platform/linux/wayland/RestoreToken.h"
#include "platform/linux/wayland/SelectionClipboard.h"

namespace platform {

namespace {

using namespace portal;
using wayland::deleteToken;
using wayland::kDisplayConfig;
using wayland::readToken;
using wayland::writeToken;

// How long the user may take at the dialog before the host gives up asking.
constexpr auto kDialogLimit = std::chrono::minutes(5);
// How long one input event may take to be taken by the portal.
constexpr int kInputMs = 1000;
// A close this near a change of the monitors (before or after) is the compositor ending the
// streams of monitors whose mode changed or that turned; any other is the user's or the desktop's.
constexpr auto kChangeNear = std::chrono::milliseconds(1500);
// How long the monitor layout may take to be read, off the main thread.
constexpr int kLayoutMs = 2000;
constexpr const char* kNotTheShared = "the desktop's monitors are no longer the ones shared";
// A portal that failed is asked again unprompted only after this, doubling up to the longest.
constexpr auto kFirstRetry = std::chrono::seconds(30);
constexpr auto kLongestRetry = std::chrono::minutes(16);

using dbus::appendOptions;
using dbus::Option;

// A connection to the user's PipeWire at its usual socket; -1 when there is none.
int pipewireSocket() {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!dir) dir = std::getenv("XDG_RUNTIME_DIR");
  const char* name = std::getenv("PIPEWIRE_REMOTE");
  if (!dir) return -1;
  const std::string path = std::string(dir) + "/" + (name && *name && !std::strchr(name, '/') ? name : "pipewire-0");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return -1;
  return fd.release();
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
  dbus::Message call(dbus::Message m, int timeoutMs) override;
  void send(dbus::Message m) override;

 private:
  PortalSessionImpl& owner_;
};

class PortalSessionImpl final : public PortalSession {
 public:
  void setTokenFile(const std::string& path) override {
    std::lock_guard g(lock_);
    tokenFile_ = path;
  }

  void setInputDevices(bool keyboard, bool pointer) override {
    std::lock_guard g(lock_);
    wanted_ = (keyboard ? 1u : 0u) | (pointer ? 2u : 0u);
    inputKnown_ = false, offersInput_ = true;
  }

  void open(bool again) override {
    std::lock_guard g(lock_);
    if (state_ == State::running || state_ == State::opening) return;
    if (state_ == State::refused && !again) return;
    // A portal that failed is no dialog still open: asked again when the user asks, or once its
    // wait is over, never at every look.
    if (state_ == State::failed && !again && std::chrono::steady_clock::now() < retryAt_) return;
    if (again) reshare_ = false;
    watch();
    state_ = State::opening;
    why_ = reshare_                      ? "sharing the desktop's monitors again"
           : wayland::desktopFacts().dialog ? "waiting for the desktop's sharing dialog"
                                            : "asking the desktop to share its screen";
    // Detached: nothing waits for it but through the state, and it never outlives the session
    // object (which lives as long as the process) with work left but its last lines.
    std::thread([this] { run(); }).detach();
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

  std::vector<std::string> leftOut() override {
    std::lock_guard g(lock_);
    return state_ == State::running ? leftOut_ : std::vector<std::string>{};
  }

  int openPipeWireRemote() override {
    {
      std::lock_guard g(lock_);
      if (state_ != State::running) return -1;
    }
    std::lock_guard b(busLock_);
    if (!conn_ || session_.empty()) return -1;
    // The compositor's own session streams on the user's PipeWire, as the portal's remote does.
    if (mutter_) return pipewireSocket();
    return dbus::takeDescriptor(callLocked(kPortal, kPath, kCast, "OpenPipeWireRemote", sessionArgs(session_)));
  }

  bool injects() override {
    std::lock_guard g(lock_);
    return state_ == State::running && wanted_ != 0 && (devices_ & wanted_) == wanted_;
  }

  void setMadeMonitor(std::optional<std::pair<int, int>> size) override {
    std::lock_guard g(madeLock_);  // not the bus's lock, which the dialog may hold for minutes
    madeMonitor_ = size;
  }

  void onStart(std::function<void()> started) override {
    std::lock_guard g(lock_);
    started_.push_back(std::move(started));
  }

  std::shared_ptr<Clipboard> clipboard() override {
    std::lock_guard g(clipLock_);
    if (clipChecked_) return clip_;
    const auto version = askPortal(kClip, "version");
    if (!version) return nullptr;
    clipChecked_ = true;
    if (*version >= 1) clip_ = std::make_shared<PortalClipboard>(*this);
    return clip_;
  }

  bool offersInput() override {
    std::uint32_t wanted;
    {
      std::lock_guard g(lock_);
      if (inputKnown_ || wanted_ == 0) return offersInput_;
      wanted = wanted_;
    }
    // Before any session: the portal's word on its remote-input devices.
    const auto devices = askPortal(kRemote, "AvailableDeviceTypes");
    std::lock_guard g(lock_);
    if (devices && !inputKnown_) inputKnown_ = true, offersInput_ = (*devices & wanted) == wanted;
    return offersInput_;
  }

  // A number the portal tells of one of its interfaces, over a connection of its own: 0 where it
  // lacks the interface; nothing while it is not (yet) on the bus, to be asked again next time.
  static std::optional<std::uint32_t> askPortal(const char* iface, const char* name) {
    dbus::Bus bus(false);
    auto r = bus.call(kPortal, kPath, "org.freedesktop.DBus.Properties", "Get", [&](DBusMessage* m) {
      dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    });
    const bool portalAbsent = !r.ok() && (r.errorName == DBUS_ERROR_SERVICE_UNKNOWN ||
                                          r.errorName == DBUS_ERROR_NAME_HAS_NO_OWNER || !bus);
    if (portalAbsent) return std::nullopt;
    return dbus::variantUint32(r.message.get());
  }

  // For the clipboard: its session while one with the clipboard runs, else empty.
  // Not under the bus's lock: a clipboard signal is read on whichever thread looks at the state.
  std::string clipboardSession() {
    std::lock_guard g(lock_);
    return state_ == State::running && clipboardOn_ ? clipSession_ : std::string();
  }
  dbus::Message clipboardCall(DBusMessage* m, int timeoutMs) {
    std::lock_guard b(busLock_);
    if (!conn_) return nullptr;
    return dbus::Message{dbus_connection_send_with_reply_and_block(conn_, m, timeoutMs, nullptr)};
  }
  void clipboardSend(DBusMessage* m) {
    std::lock_guard b(busLock_);
    if (conn_) {
      dbus_connection_send(conn_, m, nullptr);
      dbus_connection_flush(conn_);
    }
  }

  void pointerMotion(std::uint32_t node, double x, double y) override {
    if (!wayland::desktopFacts().motionHonoursStream) return motionFromLastStream(node, x, y);
    notify("NotifyPointerMotionAbsolute", {Arg::u32(node), Arg::dbl(x), Arg::dbl(y)},
           {Arg::str(streamPath(node)), Arg::dbl(x), Arg::dbl(y)});
  }
  void pointerButton(int code, bool down) override {
    notify("NotifyPointerButton", {Arg::i32(code), Arg::u32(down)}, {Arg::i32(code), Arg::boolean(down)});
  }
  void pointerAxis(double dx, double dy, bool finish) override {
    dy *= wayland::desktopFacts().smoothScrollSign;
    std::vector<Option> options;
    if (finish) options.push_back({"finish", DBUS_TYPE_BOOLEAN, {}, 1});
    // The compositor's own flags: 1 finish, 4 a finger's (smooth) scrolling.
    notify("NotifyPointerAxis", {Arg::dbl(dx), Arg::dbl(dy)}, {Arg::dbl(dx), Arg::dbl(dy), Arg::u32(finish ? 5 : 4)},
           options);
  }
  void pointerAxisDiscrete(int axis, int steps) override {
    const std::vector<Arg> args{Arg::u32(std::uint32_t(axis)), Arg::i32(steps)};
    notify("NotifyPointerAxisDiscrete", args, args);
  }
  void keyboardKeycode(int code, bool down) override { notifyPress("NotifyKeyboardKeycode", code, down); }
  void keyboardKeysym(std::uint32_t keysym, bool down) override {
    notifyPress("NotifyKeyboardKeysym", std::int32_t(keysym), down);
  }

 private:
  // The opener thread: one whole session set-up, from CreateSession to Start's answer.
  void run() {
    // A close whose cause is not told yet: a change of the monitors may still be on its way.
    for (int i = 0; i < 40 && closePending(); ++i) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string tokenFile, remembered, session;
    std::vector<std::string> leftOut;
    bool reshare;
    std::uint32_t devices, wanted;
    {
      std::lock_guard g(lock_);
      tokenFile = tokenFile_;
      reshare = std::exchange(reshare_, false);
      closedOpening_ = false;
      remembered = remembered_;
      devices = devices_;
      wanted = wanted_;
    }
    const std::string token = readToken(tokenFile);
    Response start;
    std::string failure;
    bool refused = false, changedUnder = false;
    {
      std::lock_guard b(busLock_);
      closeBusLocked();
      failure = connectLocked();
      // A desktop whose portal has no remote input (or none of the devices the input mode needs)
      // shares its screen alone: view-only, not a session the portal refuses.
      if (failure.empty() && wanted && !reshare) {
        const bool offered = (remoteDevicesLocked() & wanted) == wanted;
        if (!offered) wanted = 0;
        std::lock_guard g(lock_);
        inputKnown_ = true, offersInput_ = offered;
      }
      if (failure.empty()) {
        if (reshare) {
          start.devices = devices;
          failure = mutterStartLocked(&start, &session);
        } else {
          failure = portalStartLocked(token, wanted, &start, &session, &refused);
        }
      }
      if (failure.empty()) {
        const auto layout = layoutLocked();
        wayland::placeStreams(start.streams, outputs_);
        wayland::nameStreams(layout, start.streams);
        leftOut = wayland::leftOutOf(layout.connectors, start.streams);
        // Only a desktop shared whole is shared again, whole, after its monitors changed.
        if (!reshare) {
          wholeDesktop_ = start.streams.size() == layout.connectors.size();
          connectorsShared_ = layout.connectors;
        }
        session_ = session;
        // The first key of a new session only makes its keyboard: press Shift once beforehand,
        // so that no key of the user's is lost; only where keys are to be typed at all.
        start.devices &= wanted;
        if (start.devices & 1) {
          keySendLocked(42, true);
          keySendLocked(42, false);
        }
      } else {
        // The monitors changed again while they were shared anew (a stream closed before it was
        // read): the next opening shares them as they are then, still without asking.
        changedUnder = reshare && failure != kNotTheShared && changeComesLocked();
        closeBusLocked();
      }
    }
    if (failure.empty() && (start.devices & 1)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // What the portal remembers of this approval: its new token, or, shared again after a change
    // of the monitors, the one it gave for the same approval.
    const std::string keep =
        failure.empty() ? (reshare ? remembered : start.restoreToken) : changedUnder ? remembered : std::string();
    if (!keep.empty()) writeToken(tokenFile, keep);
    if (refused) deleteToken(tokenFile);
    std::unique_lock g(lock_);
    remembered_ = keep;
    // Closed already (the monitors changed again while it started): it never runs, and the next
    // opening starts from what the desktop shows then.
    if (failure.empty() && closedOpening_) {
      deleteToken(tokenFile);
      failure = "the desktop closed the sharing session";
      state_ = State::closed;
      why_ = failure;
      streams_.clear();
      changed_.notify_all();
      return;
    }
    if (failure.empty()) {
      state_ = State::running;
      why_.clear();
      retryWait_ = kFirstRetry;
      streams_ = start.streams;
      devices_ = start.devices;
      leftOut_ = leftOut;
      clipboardOn_ = start.clipboard;
      clipSession_ = session;
      if (auto c = clipboardObject()) c->renew();
      ++generation_;
    } else {
      state_ = refused ? State::refused : State::failed;
      why_ = failure;
      streams_.clear();
      if (changedUnder) reshare_ = true;
      retryAt_ = std::chrono::steady_clock::now() + retryWait_;
      retryWait_ = std::min<std::chrono::seconds>(retryWait_ * 2, kLongestRetry);
    }
    changed_.notify_all();
    if (!failure.empty()) return;
    // On a thread of their own: an opening to come must not wait for them.
    std::thread([started = started_] {
      for (const auto& f : started) f();
    }).detach();
  }

  // Reads the bus every 50 ms from the first opening on: a session's end is noticed when it
  // comes, the moment of a change of the monitors is known, and a paste is answered at once.
  void watch() {
    if (watching_) return;
    watching_ = true;
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        drain();
        relist();
      }
    }).detach();
  }

  // The watcher's thread: once the monitors changed and the session went on, which are left out.
  void relist() {
    std::unique_lock b(busLock_, std::try_to_lock);
    if (!b.owns_lock() || !conn_ || closedAt_ || !relist_ || !changedAt_ ||
        std::chrono::steady_clock::now() - *changedAt_ < kChangeNear)
      return;
    relist_ = false;
    const auto layout = layoutLocked();
    std::lock_guard g(lock_);
    if (state_ == State::running) leftOut_ = wayland::leftOutOf(layout.connectors, streams_);
  }

  // busLock_ held. The monitors change: reported already, or within a moment (the compositor
  // closes the streams before it tells).
  bool changeComesLocked() {
    auto changed = [&] {
      return std::any_of(unread_.begin(), unread_.end(), [](const dbus::Message& m) {
        return dbus_message_is_signal(m.get(), kDisplayConfig, "MonitorsChanged");
      });
    };
    const auto deadline = std::chrono::steady_clock::now() + kChangeNear;
    while (conn_ && !changed() && std::chrono::steady_clock::now() < deadline) {
      while (dbus::Message held{dbus_connection_pop_message(conn_)}) unread_.push_back(std::move(held));
      if (!changed() && !dbus_connection_read_write(conn_, 100)) break;
    }
    return changedAt_ || changed();
  }

  bool closePending() {
    std::lock_guard b(busLock_);
    return closedAt_.has_value();
  }

  std::string handleToken() { return "vz" + std::to_string(::getpid()) + "_" + std::to_string(++tokens_); }

  // busLock_ held. The portal's session, up to the user's answer at its dialog; the failure, if any.
  // `wanted`: the devices to ask for; with none, a screen-cast session alone.
  std::string portalStartLocked(const std::string& token, std::uint32_t wanted, Response* start, std::string* session,
                                bool* refused) {
    std::string failure;
    const char* kind = wanted ? kRemote : kCast;
    // Version 2 and later remember the approval of a remote-desktop session.
    const bool persist = wanted && remoteVersionLocked() >= 2;
    auto step = [&](const char* iface, const char* method, std::vector<Option> options, bool withSession,
                    std::chrono::milliseconds limit) -> std::optional<Response> {
      if (!failure.empty()) return std::nullopt;
      auto r = requestLocked(iface, method, withSession ? *session : std::string(), std::move(options), limit, &failure);
      if (r && r->code != 0) {
        *refused = r->code == 1;
        failure = r->code == 1 ? "the sharing was refused at the desktop's dialog"
                               : std::string("the desktop portal ended the request (") + method + ")";
        return std::nullopt;
      }
      return r;
    };
    const auto quick = std::chrono::milliseconds(30000);
    if (auto r = step(kind, "CreateSession", {{"session_handle_token", DBUS_TYPE_STRING, handleToken()}}, false,
                      quick)) {
      *session = r->sessionHandle;
      if (session->empty()) failure = "the desktop portal gave no session";
    }
    std::vector<Option> devices{{"types", DBUS_TYPE_UINT32, {}, wanted}};  // 1 keyboard, 2 pointer
    if (persist) {
      devices.push_back({"persist_mode", DBUS_TYPE_UINT32, {}, 2});
      if (!token.empty()) devices.push_back({"restore_token", DBUS_TYPE_STRING, token});
    }
    if (wanted) step(kRemote, "SelectDevices", devices, true, quick);
    // Every monitor, the cursor as metadata where offered (else embedded in the picture).
    const std::uint32_t cursorModes = failure.empty() ? castCursorModesLocked() : 0;
    cursorMode_ = (cursorModes & 4) ? 4 : (cursorModes & 2) ? 2 : 1;
    // The clipboard, where the portal has one, is asked for before Start; Start says if it is shared.
    if (failure.empty() && wanted && propertyLocked(kClip, "version") >= 1) requestClipboardLocked(*session);
    step(kCast, "SelectSources",
         {{"types", DBUS_TYPE_UINT32, {}, 1}, {"multiple", DBUS_TYPE_BOOLEAN, {}, 1},
          {"cursor_mode", DBUS_TYPE_UINT32, {}, cursorMode_}},
         true, quick);
    if (auto r = step(kind, "Start", {}, true, kDialogLimit)) *start = *r;
    if (failure.empty() && start->streams.empty()) failure = "the desktop portal shares no monitor";
    return failure;
  }

  // busLock_ held. The user's approval again, for a desktop whose monitors changed: the compositor
  // ends a monitor's stream then (its size is fixed), and the portal its whole session, whose
  // dialog would come up again. GNOME's own remote-desktop session (as the portal makes on it)
  // shares every monitor as they are now, with the devices the user allowed. Ended other than by
  // a change of the monitors (the user stopped it), it is not resumed unasked.
  std::string mutterStartLocked(Response* start, std::string* session) {
    if (!wayland::desktopFacts().compositorSessions) return "the desktop cannot share its monitors again unasked";
    const auto layout = layoutLocked();
    // Only the monitors the user shared, should one have come since.
    if (layout.connectors != connectorsShared_) return kNotTheShared;
    wayland::MutterShare share;
    auto failure = wayland::mutterShare(conn_, layout.connectors, cursorMode_, &share, &start->streams, &unread_);
    *session = share.session;
    castSession_ = share.castSession;
    mutterStreams_ = share.streams;
    if (failure.empty()) mutter_ = true;
    return failure;
  }

  // busLock_ held. The monitors the desktop shows now: their connectors and places. Nothing where
  // the desktop does not tell.
  wayland::MonitorLayout layoutLocked() {
    if (wayland::desktopFacts().places == wayland::DesktopFacts::Places::compositorOutputs) {
      // The compositor's own outputs: kept for placing the streams, which may come without places.
      outputs_ = wayland::compositorOutputs(std::chrono::milliseconds(kLayoutMs));
      return wayland::layoutOf(outputs_);
    }
    const auto made = [&] {
      std::lock_guard g(madeLock_);
      return madeMonitor_;
    }();
    return wayland::displayConfigLayout(conn_, made, kLayoutMs);
  }

  // busLock_ held. A method call's reply; null when it failed.
  dbus::Message callLocked(const char* service, const char* path, const char* iface, const char* method, const Args& args,
                           int timeoutMs = 5000) {
    return call(conn_, service, path, iface, method, args, timeoutMs);
  }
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
    dbus_bus_add_match(conn_,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='org.gnome.Mutter.RemoteDesktop'",
                       nullptr);
    for (const char* iface : {mutter::kRemoteDesktopSession, mutter::kScreenCastSession, mutter::kScreenCastStream})
      dbus_bus_add_match(conn_, (std::string("type='signal',interface='") + iface + "',member='Closed'").c_str(), nullptr);
    dbus_bus_add_match(conn_, "type='signal',interface='org.gnome.Mutter.ScreenCast.Stream',member='PipeWireStreamAdded'",
                       nullptr);
    dbus_bus_add_match(conn_, "type='signal',interface='org.gnome.Mutter.DisplayConfig',member='MonitorsChanged'", nullptr);
    return {};
  }

  void closeBusLocked() {
    if (!conn_) return;
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
    conn_ = nullptr;
    session_.clear();
    mutter_ = false;
    mutterStreams_.clear();
    castSession_.clear();
    unread_.clear();
    closedAt_.reset();
    changedAt_.reset();  // a change belongs to the session it came in
    relist_ = false;
  }

  // busLock_ held.
  std::uint32_t propertyLocked(const char* iface, const char* name) {
    std::uint32_t value = 0;
    property(conn_, kPortal, kPath, iface, name, [&](DBusMessageIter* v) {
      if (dbus_message_iter_get_arg_type(v) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(v, &value);
    });
    return value;
  }
  std::uint32_t remoteVersionLocked() { return propertyLocked(kRemote, "version"); }
  // A portal without the RemoteDesktop interface has none.
  std::uint32_t remoteDevicesLocked() { return propertyLocked(kRemote, "AvailableDeviceTypes"); }
  std::uint32_t castCursorModesLocked() { return propertyLocked(kCast, "AvailableCursorModes"); }

  void requestClipboardLocked(const std::string& session) {
    // Without it the session goes on without a clipboard.
    callLocked(kPortal, kPath, kClip, "RequestClipboard", sessionArgs(session));
  }

  // One portal request: the call, then its Response signal. Nothing when the call failed
  // (`failure` says why) or no answer came within `limit`.
  std::optional<Response> requestLocked(const char* iface, const char* method, const std::string& session,
                                        std::vector<Option> options, std::chrono::milliseconds limit,
                                        std::string* failure) {
    const std::string token = handleToken();
    options.push_back({"handle_token", DBUS_TYPE_STRING, token});
    const dbus::Message m{dbus_message_new_method_call(kPortal, kPath, iface, method)};
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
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
    const dbus::Message reply{dbus_connection_send_with_reply_and_block(conn_, m.get(), 30000, &e)};
    if (!reply) {
      *failure = std::string("the desktop portal did not take ") + method + ": " +
                 (e.message ? e.message : "no answer");
      dbus_error_free(&e);
      return std::nullopt;
    }
    const char* handle = nullptr;
    std::string requestPath;
    if (dbus_message_get_args(reply.get(), &e, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) && handle)
      requestPath = handle;
    dbus_error_free(&e);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (dbus::Message held{dbus_connection_pop_message(conn_)}) {
        DBusMessage* in = held.get();
        const bool ours = dbus_message_is_signal(in, "org.freedesktop.portal.Request", "Response") &&
                          dbus_message_get_path(in) && requestPath == dbus_message_get_path(in);
        if (ours) return parseResponse(in);
        unread_.push_back(std::move(held));
      }
      if (!dbus_connection_read_write(conn_, 200)) break;
    }
    *failure = std::string("the desktop portal did not answer ") + method;
    return std::nullopt;
  }

  // A portal that places absolute motion on the last stream it started, whichever is named, and
  // takes no point left of or above that stream: the pointer goes to its corner, then moves by the
  // difference, which lands it on the monitor asked.
  void motionFromLastStream(std::uint32_t node, double x, double y) {
    PortalStream on, last;
    {
      std::lock_guard g(lock_);
      auto at = std::find_if(streams_.begin(), streams_.end(), [&](const PortalStream& s) { return s.node == node; });
      if (at == streams_.end()) return;
      on = *at, last = streams_.back();
    }
    const double dx = on.x + x - last.x, dy = on.y + y - last.y;
    const bool inside = dx >= 0 && dy >= 0 && dx < last.width && dy < last.height;
    const auto absolute = [&](double ax, double ay) {
      notify("NotifyPointerMotionAbsolute", {Arg::u32(last.node), Arg::dbl(ax), Arg::dbl(ay)}, {});
    };
    if (inside) return absolute(dx, dy);
    absolute(0, 0);
    notify("NotifyPointerMotion", {Arg::dbl(dx), Arg::dbl(dy)}, {});
  }

  void keySendLocked(int code, bool down) {
    sendLocked("NotifyKeyboardKeycode", {Arg::i32(code), Arg::u32(down)}, {Arg::u32(std::uint32_t(code)), Arg::boolean(down)},
               {});
  }

  // A key code or keysym pressed or released: the code, then the state.
  void notifyPress(const char* method, std::int32_t code, bool down) {
    notify(method, {Arg::i32(code), Arg::u32(down)}, {Arg::u32(std::uint32_t(code)), Arg::boolean(down)});
  }

  // The portal's call takes the session and options first; the compositor's own session (see
  // mutterStartLocked) is the object called and takes its own argument types.
  void sendLocked(const char* method, const std::vector<Arg>& portalArgs, const std::vector<Arg>& mutterArgs,
                  const std::vector<Option>& options) {
    if (!conn_ || session_.empty()) return;
    const dbus::Message m{mutter_ ? dbus_message_new_method_call(mutter::kRemoteDesktop, session_.c_str(), mutter::kRemoteDesktopSession, method)
                                  : dbus_message_new_method_call(kPortal, kPath, kRemote, method)};
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    if (mutter_) {
      appendArgs(&it, mutterArgs);
    } else {
      const char* s = session_.c_str();
      dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s);
      appendOptions(&it, options);
      appendArgs(&it, portalArgs);
    }
    // Each call waits for its answer: the portal handles calls on several threads, and an event
    // sent before the last one was taken may overtake it (a key before its Shift).
    dbus::Message{dbus_connection_send_with_reply_and_block(conn_, m.get(), kInputMs, nullptr)};
  }

  void notify(const char* method, const std::vector<Arg>& portalArgs, const std::vector<Arg>& mutterArgs,
              const std::vector<Option>& options = {}) {
    {
      std::lock_guard g(lock_);
      if (state_ != State::running) return;
    }
    std::lock_guard b(busLock_);
    sendLocked(method, portalArgs, mutterArgs, options);
  }

  std::string streamPath(std::uint32_t node) {
    std::lock_guard b(busLock_);
    auto at = mutterStreams_.find(node);
    return at == mutterStreams_.end() ? std::string() : at->second;
  }

  // Reads what the bus reported: the session closed, the monitors changed, the portal left. Never
  // waits: the status poll on the main thread comes here.
  void drain() {
    std::unique_lock b(busLock_, std::try_to_lock);
    if (!b.owns_lock() || !conn_) return;
    std::optional<std::string> ended;
    std::vector<dbus::Message> clip;  // given to the clipboard once the bus is free again
    if (!dbus_connection_read_write(conn_, 0)) ended = "the session bus went away";
    bool closed = false;
    const auto now = std::chrono::steady_clock::now();
    // What a session's start read past first: a change of the monitors or the close of the new
    // session may have come while it waited for its own answers.
    std::vector<dbus::Message> unread = std::exchange(unread_, {});
    std::size_t next = 0;
    auto pop = [&] { return next < unread.size() ? std::move(unread[next++]) : dbus::Message{dbus_connection_pop_message(conn_)}; };
    while (dbus::Message held = pop()) {
      DBusMessage* in = held.get();
      if (dbus_message_has_interface(in, kClip)) {
        clip.push_back(std::move(held));
        continue;
      }
      // A monitor plugged in later (or made by another program) is no part of what the user
      // approved: the session goes on with the monitors it had.
      if (dbus_message_is_signal(in, kDisplayConfig, "MonitorsChanged")) changedAt_ = now, relist_ = true;
      if (!closedAt_ && closesSessionLocked(in)) closed = true, closedAt_ = now;
      if (dbus_message_is_signal(in, "org.freedesktop.DBus", "NameOwnerChanged")) {
        const char *name = nullptr, *from = nullptr, *to = nullptr;
        if (dbus_message_get_args(in, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &from, DBUS_TYPE_STRING, &to,
                                  DBUS_TYPE_INVALID) &&
            to && !*to && std::strcmp(name, mutter_ ? mutter::kRemoteDesktop : kPortal) == 0)
          ended = mutter_ ? "the desktop's remote-desktop service went away" : "the desktop portal went away";
      }
    }
    // The compositor ends the streams of monitors whose mode changed or that turned, and the
    // portal the session with them: the same monitors, as they are now, are still what the user
    // shared (run() checks their connectors). A close with no such change near it (the user's
    // Stop, a monitor gone) needs the dialog again. The bus stays a moment for a change to come.
    std::optional<bool> changeEnded;
    if (closedAt_) {
      if (changedAt_ && *changedAt_ + kChangeNear >= *closedAt_) changeEnded = true;
      else if (ended || now - *closedAt_ >= kChangeNear) changeEnded = false;
    }
    const bool whole = wholeDesktop_;
    if (changeEnded || ended) closeBusLocked();
    b.unlock();
    if (auto c = clipboardObject())
      for (const auto& m : clip) c->onSignal(m.get());
    std::lock_guard g(lock_);
    if ((closed || ended) && state_ == State::opening) closedOpening_ = true;
    if ((closed || ended) && state_ == State::running) {
      // The approval the portal remembers ends with the session; a re-share writes it again.
      deleteToken(tokenFile_);
      state_ = State::closed;
      why_ = ended ? *ended : "the desktop closed the sharing session";
      streams_.clear();
      changed_.notify_all();
    }
    if (changeEnded) {
      reshare_ = *changeEnded && whole;
      if (!reshare_) remembered_.clear();
      else if (state_ == State::closed) why_ = "the desktop's monitors changed; sharing them again";
    }
  }

  // busLock_ held. The portal's session closed, or the compositor's own: there its screen cast
  // and streams end first, while the remote-desktop session stays.
  bool closesSessionLocked(DBusMessage* in) {
    const char* path = dbus_message_get_path(in);
    if (!path || !dbus_message_has_member(in, "Closed")) return false;
    if (dbus_message_has_interface(in, "org.freedesktop.portal.Session") ||
        dbus_message_has_interface(in, mutter::kRemoteDesktopSession))
      return session_ == path;
    if (!mutter_) return false;
    if (dbus_message_has_interface(in, mutter::kScreenCastSession)) return castSession_ == path;
    if (!dbus_message_has_interface(in, mutter::kScreenCastStream)) return false;
    for (const auto& [node, stream] : mutterStreams_)
      if (stream == path) return true;
    return false;
  }

  std::mutex lock_;  // state; never held while waiting for the bus
  std::condition_variable changed_;
  State state_ = State::closed;
  std::string why_ = "the sharing session is not open";
  std::vector<PortalStream> streams_;
  std::uint32_t devices_ = 0;
  std::uint32_t wanted_ = 3;  // the devices to ask for: 1 keyboard, 2 pointer
  bool clipboardOn_ = false;
  std::uint64_t generation_ = 0;
  std::string tokenFile_;

  bool reshare_ = false;  // the next opening shares the desktop again without asking
  bool closedOpening_ = false;  // the session being opened closed before it ran
  std::vector<std::string> leftOut_;
  std::string clipSession_;  // the running session's handle, for the clipboard
  std::string remembered_;  // the portal's token of the running approval
  std::vector<std::function<void()>> started_;
  bool watching_ = false;
  bool offersInput_ = true;  // the portal has the remote-input devices wanted
  bool inputKnown_ = false;  // it said so (or not)
  std::chrono::steady_clock::time_point retryAt_;  // a failed portal is asked again from then on unprompted
  std::chrono::seconds retryWait_ = kFirstRetry;

  std::mutex busLock_;  // the connection and the session handle
  DBusConnection* conn_ = nullptr;
  std::string unique_, session_;
  std::vector<dbus::Message> unread_;  // read past while waiting for an answer, for drain()
  std::atomic<int> tokens_{0};

  std::shared_ptr<PortalClipboard> clipboardObject() {
    std::lock_guard g(clipLock_);
    return clip_;
  }
  std::mutex clipLock_;  // the clipboard, made at its first use where the portal has one
  bool clipChecked_ = false;
  std::shared_ptr<PortalClipboard> clip_;
  // The session is the compositor's own (mutterStartLocked): its streams' objects by node.
  bool mutter_ = false;
  std::map<std::uint32_t, std::string> mutterStreams_;
  std::string castSession_;
  std::uint32_t cursorMode_ = 2;  // as the portal counts
  bool wholeDesktop_ = false;     // the user shared every monitor
  std::optional<std::chrono::steady_clock::time_point> changedAt_;  // the monitors' last change seen
  std::optional<std::chrono::steady_clock::time_point> closedAt_;   // the desktop closed the session: why, not told yet
  bool relist_ = false;  // the monitors changed: which are left out is read again
  std::vector<std::string> connectorsShared_;  // their connectors, in the desktop's order
  std::vector<wayland::CompositorOutput> outputs_;  // the compositor's, where they give the places
  std::mutex madeLock_;
  std::optional<std::pair<int, int>> madeMonitor_;  // the host's virtual display's monitor
};

std::string PortalClipboard::session() { return owner_.clipboardSession(); }
dbus::Message PortalClipboard::call(dbus::Message m, int timeoutMs) { return owner_.clipboardCall(m.get(), timeoutMs); }
void PortalClipboard::send(dbus::Message m) { owner_.clipboardSend(m.get()); }

}  // namespace

PortalSession& PortalSession::shared() {
  static PortalSessionImpl* session = new PortalSessionImpl;  // lives as long as the process
  return *session;
}

ScreenPermission& ScreenPermission::shared() { return PortalSession::shared(); }

void PortalSession::setStateFolder(const std::string& folder) {
  setTokenFile(folder.empty() ? std::string() : folder + "/portal-restore-token");
}
bool PortalSession::asksTheUser() { return wayland::desktopFacts().dialog; }
std::string PortalSession::desktopName() { return wayland::desktopFacts().name; }
std::string PortalSession::means() {
  return "capture and input through the desktop portal (ScreenCast, RemoteDesktop) and PipeWire";
}

const char* name(ScreenPermission::State state) {
  switch (state) {
    case ScreenPermission::State::closed: return "closed";
    case ScreenPermission::State::opening: return "opening";
    case ScreenPermission::State::running: return "running";
    case ScreenPermission::State::refused: return "refused";
    case ScreenPermission::State::failed: return "failed";
  }
  return "closed";
}

}  // namespace platform
