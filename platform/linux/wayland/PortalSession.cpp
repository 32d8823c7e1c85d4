// The portal core every Wayland desktop shares: the desktop portals over a private session-bus
// connection (libdbus). Each portal call answers with a request object whose Response signal
// carries the result; the Start response waits for the user at the dialog. The connection lives as
// long as the session: the portal ends a session whose caller left the bus. What differs between
// desktops comes with the facts its desktop object hands it (DesktopFacts.h); the monitors' names
// and places from MonitorLayout.h.
//
// The grant is one state, owned here, that capture, input, the clipboard and the virtual displays
// all ask. Any sign that the sharing ended (the portal's Closed, the portal gone, every stream
// ended) ends it for all of them at once; an end the desktop or its user made holds until the
// local user shares again (open(true)). Nothing tells a Stop from a monitor's turn, so neither is
// undone unasked. A session is set up on a connection of its own (PortalOpening.h), so that
// nothing the dialog keeps waiting holds the lock the input and the status questions take.
#include "platform/linux/wayland/PortalSession.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "platform/linux/DBus.h"
#include "platform/linux/wayland/CompositorOutputs.h"
#include "platform/linux/wayland/GrantListeners.h"
#include "platform/linux/wayland/MonitorLayout.h"
#include "platform/linux/wayland/PortalBus.h"
#include "platform/linux/wayland/PortalInput.h"
#include "platform/linux/wayland/PortalOpening.h"
#include "platform/linux/wayland/RestoreToken.h"
#include "platform/linux/wayland/SelectionClipboard.h"
#include "platform/linux/wayland/StreamMotion.h"

namespace platform {

namespace {

using namespace portal;
using wayland::deleteToken;
using wayland::kDisplayConfig;
using wayland::readToken;
using wayland::writeToken;

// How long after the host moved the pointer the desktop's pictures may still show it elsewhere.
constexpr auto kCursorSettles = std::chrono::milliseconds(300);
// How long the monitor layout may take to be read, off the main thread.
constexpr int kLayoutMs = 2000;
// How often the compositor's own outputs are read again while sharing, where they are the layout.
constexpr auto kOutputsReread = std::chrono::seconds(2);
// A portal that failed is asked again unprompted only after this, doubling up to the longest.
constexpr auto kFirstRetry = std::chrono::seconds(30);
constexpr auto kLongestRetry = std::chrono::minutes(16);
// One that ended a request before its dialog is asked again sooner, doubling up to the above.
constexpr auto kFirstEarlyRetry = std::chrono::seconds(2);

using dbus::appendOptions;
using dbus::Option;

// Why the sharing ended, where the desktop or its user ended it.
std::string endedText(const std::string& how) {
  return how + "; the host shares again only when its user asks (status window or tray menu)";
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
  PortalSessionImpl(const wayland::DesktopFacts& facts, std::shared_ptr<wayland::WaylandLink> link)
      : facts_(facts), link_(std::move(link)) {}
  // The bus reader and the opener are joined (an opening at the dialog is given up), the
  // listeners' calls waited for, and the portal's session left.
  ~PortalSessionImpl() override {
    {
      std::lock_guard g(lock_);
      closing_ = true;
    }
    cancelled_ = true;
    closingNow_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (opener_.joinable()) opener_.join();
    forgetListeners();
    std::lock_guard b(busLock_);
    closeBusLocked();
  }

  std::string desktopName() override { return facts_.name; }

  void forgetListeners() override { listeners_.forget(); }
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
    std::thread previous;  // the last opening's thread, past its answer by now
    {
      std::lock_guard g(lock_);
      if (closing_ || state_ == State::running || state_ == State::opening) return;
      // Refused or ended by the user: only the local user asks again.
      if ((state_ == State::refused || state_ == State::stopped) && !again) return;
      // A portal that failed is no dialog still open: asked again when the user asks, or once its
      // wait is over, never at every look.
      if (state_ == State::failed && !again && std::chrono::steady_clock::now() < retryAt_) return;
      watch();
      state_ = State::opening;
      why_ = dialogLocked() ? "waiting for the desktop's sharing dialog" : "asking the desktop to share";
      previous = std::exchange(opener_, std::thread([this] { run(); }));
    }
    if (previous.joinable()) previous.join();
  }

  bool ensure(std::chrono::milliseconds limit) override {
    if (state() != State::running) open(false);
    std::unique_lock l(lock_);
    // Ended by the user, it waits for the local user's share as for a dialog.
    changed_.wait_for(l, limit, [&] { return state_ != State::opening && state_ != State::stopped; });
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
  std::optional<std::string> primary() override {
    std::lock_guard g(lock_);
    return state_ == State::running ? primary_ : std::nullopt;
  }

  int openPipeWireRemote() override {
    {
      std::lock_guard g(lock_);
      if (state_ != State::running) return -1;
    }
    std::lock_guard b(busLock_);
    if (!conn_ || session_.empty()) return -1;
    return dbus::takeDescriptor(call(conn_.get(), kPortal, kPath, kCast, "OpenPipeWireRemote", sessionArgs(session_)));
  }

  bool injects() override {
    std::lock_guard g(lock_);
    return state_ == State::running && wanted_ != 0 && (devices_ & wanted_) == wanted_;
  }

  void setMadeMonitor(std::optional<std::pair<int, int>> size) override {
    std::lock_guard g(madeLock_);
    madeMonitor_ = size;
  }

  void onStart(std::function<void()> started) override { listeners_.onStart(std::move(started)); }
  void onEnd(std::function<bool()> ended) override { listeners_.onEnd(std::move(ended)); }

  void stop() override {
    {
      std::lock_guard g(lock_);
      if (state_ == State::opening) closedOpening_ = true;
      if (state_ != State::running) return;
      endLocked(State::stopped, endedText("the host's user stopped the sharing"));
    }
    {
      // Leaving the bus ends the portal's session.
      std::lock_guard b(busLock_);
      closeBusLocked();
    }
    listeners_.ended();
  }

  void streamsEnded(std::uint64_t generation) override {
    {
      std::lock_guard g(lock_);
      if (generation != generation_ || state_ != State::running) return;
      endLocked(State::stopped, endedText("the desktop stopped every shared stream"));
    }
    {
      // The portal's session may still be there, the desktop's side of it ended: leave it.
      std::lock_guard b(busLock_);
      closeBusLocked();
    }
    listeners_.ended();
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

  bool asksTheUser() override {
    offersInput();
    std::lock_guard g(lock_);
    return dialogLocked();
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
    return dbus::Message{dbus_connection_send_with_reply_and_block(conn_.get(), m, timeoutMs, nullptr)};
  }
  void clipboardSend(DBusMessage* m) {
    std::lock_guard b(busLock_);
    if (conn_) {
      dbus_connection_send(conn_.get(), m, nullptr);
      dbus_connection_flush(conn_.get());
    }
  }

  // A point the desktop's absolute motion reaches is placed directly; any other (on a monitor the
  // portal does not address, or past what it takes of a scaled one) by relative motion. The place
  // the host last put the pointer is no ground for that: the desktop tells no pointer position
  // (GNOME), so a hand on the desk's mouse since then would carry every later point astray. The
  // pointer is first put at the reachable point nearest the target, then moved the rest of the
  // way: one call more for such a point. Only in a drag (a button held) does motion go on from
  // where the host left it, so that the drag never visits another place on its way; its drop is
  // placed anew before the release (pointerButton), so that a hand on the desk's mouse in the
  // middle of the drag never carries the drop astray.
  void pointerMotion(std::uint32_t node, double x, double y) override {
    PortalStream on, last;
    std::optional<std::pair<double, double>> from;
    {
      std::lock_guard g(lock_);
      auto at = std::find_if(streams_.begin(), streams_.end(), [&](const PortalStream& s) { return s.node == node; });
      if (at == streams_.end()) return;
      on = *at, last = streams_.back();
      if (!buttonsHeld_.empty()) from = pointerAt_;
      pointerAt_ = std::pair{on.x + x, on.y + y};
      dragTarget_ = std::tuple{node, x, y};
      pointerMovedAt_ = std::chrono::steady_clock::now();
    }
    const auto rule = wayland::streamMotion(facts_, on, last);
    const double gx = on.x + x, gy = on.y + y;
    const auto absolute = [&](std::pair<double, double> at) {
      const auto [ux, uy] = rule.units(at.first, at.second);
      notify({{"NotifyPointerMotionAbsolute", {Arg::u32(rule.node), Arg::dbl(ux), Arg::dbl(uy)}, {}}});
    };
    if (rule.reaches(gx, gy)) return absolute({gx, gy});
    if (!from) {
      from = rule.nearest(gx, gy);
      absolute(*from);
    }
    notify({{"NotifyPointerMotion", {Arg::dbl(gx - from->first), Arg::dbl(gy - from->second)}, {}}});
  }

  bool reachedDirectly(std::uint32_t node, double x, double y) {
    PortalStream on, last;
    {
      std::lock_guard g(lock_);
      auto at = std::find_if(streams_.begin(), streams_.end(), [&](const PortalStream& s) { return s.node == node; });
      if (at == streams_.end()) return true;
      on = *at, last = streams_.back();
    }
    return wayland::streamMotion(facts_, on, last).reaches(on.x + x, on.y + y);
  }

  std::size_t takeRefusals(std::string* why) override {
    std::lock_guard g(lock_);
    if (why) *why = lastRefusal_;
    return std::exchange(refusals_, 0);
  }
  std::size_t takeUnanswered(std::string* why) override {
    std::lock_guard g(lock_);
    if (why) *why = lastUnanswered_;
    return std::exchange(unanswered_, 0);
  }
  void pointerButton(int code, bool down) override {
    std::optional<std::tuple<std::uint32_t, double, double>> drop;
    {
      std::lock_guard g(lock_);
      if (down) buttonsHeld_.insert(code);
      else if (buttonsHeld_.erase(code) && buttonsHeld_.empty()) drop = std::exchange(dragTarget_, std::nullopt);
    }
    // With no button held now, the drag's last point, where relative motion went on from a
    // remembered place, is reached as any other point is.
    if (drop && !reachedDirectly(std::get<0>(*drop), std::get<1>(*drop), std::get<2>(*drop)))
      pointerMotion(std::get<0>(*drop), std::get<1>(*drop), std::get<2>(*drop));
    notify({{"NotifyPointerButton", {Arg::i32(code), Arg::u32(down)}, {}}});
  }
  void pointerAxis(double dx, double dy, bool finish) override {
    dy *= facts_.smoothScrollSign;
    std::vector<Option> options;
    if (finish) options.push_back({"finish", DBUS_TYPE_BOOLEAN, {}, 1});
    notify({{"NotifyPointerAxis", {Arg::dbl(dx), Arg::dbl(dy)}, options}});
  }
  void pointerAxisDiscrete(int axis, int steps) override {
    notify({{"NotifyPointerAxisDiscrete", {Arg::u32(std::uint32_t(axis)), Arg::i32(steps)}, {}}});
  }
  void keyboardKeycode(int code, bool down) override {
    notify({{"NotifyKeyboardKeycode", {Arg::i32(code), Arg::u32(down)}, {}}});
  }
  // Press and release in one go: a release that reached the desktop a round trip after its press
  // could come later than its key-repeat delay on a slow desktop, and the key would repeat.
  void keyboardKeysymTap(std::uint32_t keysym) override {
    const InputCall release{"NotifyKeyboardKeysym", {Arg::i32(std::int32_t(keysym)), Arg::u32(0)}, {}};
    const auto answers = notify({{"NotifyKeyboardKeysym", {Arg::i32(std::int32_t(keysym)), Arg::u32(1)}, {}}, release});
    // The portal answered the release first: its threads may have handed the release on before
    // the press, which would leave the key held. A second release frees it (a desktop ignores a
    // release of a key that is up).
    if (answers.size() == 2 && answers[0].outcome == InputAnswer::Outcome::taken &&
        answers[1].outcome == InputAnswer::Outcome::taken && answers[1].serial < answers[0].serial)
      notify({release});
  }

 private:
  // The opener thread: one whole session set-up, from CreateSession to Start's answer, on a
  // connection of its own; the session's once it runs.
  void run() {
    std::string tokenFile, session;
    std::uint32_t wanted;
    {
      std::lock_guard g(lock_);
      tokenFile = tokenFile_;
      closedOpening_ = false;
      wanted = wanted_;
    }
    {
      std::lock_guard b(busLock_);
      closeBusLocked();
    }
    const std::string token = readToken(tokenFile);
    Response start;
    bool refused = false, beforeDialog = false;
    Opening o;
    o.cancelled = &cancelled_;
    std::string failure = connect(&o.conn);
    // A desktop whose portal has no remote input (or none of the devices the input mode needs)
    // shares its screen alone: view-only, not a session the portal refuses.
    if (failure.empty() && wanted) {
      const bool offered = (portalProperty(o.conn.get(), kRemote, "AvailableDeviceTypes") & wanted) == wanted;
      if (!offered) wanted = 0;
      std::lock_guard g(lock_);
      inputKnown_ = true, offersInput_ = offered;
    }
    if (failure.empty()) failure = portalStart(o, token, wanted, &start, &session, &refused, &beforeDialog);
    std::vector<std::string> leftOut;
    if (failure.empty()) {
      const auto monitors = layout(o.conn.get());
      // Where the portal hands streams over without their places (KDE) or with wrong ones.
      if (facts_.places == wayland::DesktopFacts::Places::compositorOutputs)
        wayland::placeStreams(start.streams, wayland::compositorOutputs(*link_, std::chrono::milliseconds(kLayoutMs)));
      wayland::nameStreams(monitors, start.streams);
      for (auto& stream : start.streams) {
        const auto scale = monitors.scales.find(stream.monitor);
        stream.motionScale = wayland::motionScale(
            facts_, monitors.logical,
            scale != monitors.scales.end() ? std::optional(scale->second) : std::nullopt);
      }
      leftOut = wayland::leftOutOf(monitors.connectors, start.streams);
      // The first key of a new session only makes its keyboard: press Shift once beforehand,
      // so that no key of the user's is lost; only where keys are to be typed at all.
      start.devices &= wanted;
      if (start.devices & 1) {
        inputCalls(o.conn.get(), session, {{"NotifyKeyboardKeycode", {Arg::i32(42), Arg::u32(1)}, {}}});
        inputCalls(o.conn.get(), session, {{"NotifyKeyboardKeycode", {Arg::i32(42), Arg::u32(0)}, {}}});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      std::lock_guard b(busLock_);
      closeBusLocked();
      conn_ = std::move(o.conn);
      // Signals are taken by dispatching, never by popping messages off the connection: a pop
      // would take the answer to an input call that another thread waits for.
      dbus_connection_add_filter(conn_.get(), &PortalSessionImpl::keepSignal, this, nullptr);
      session_ = session;
      unread_ = std::move(o.unread);
    }
    o.conn.reset();
    // What the portal remembers of this approval.
    if (failure.empty() && !start.restoreToken.empty()) writeToken(tokenFile, start.restoreToken);
    if (refused) deleteToken(tokenFile);
    std::unique_lock g(lock_);
    // Closed already while it started: it never runs, and holds as any other end.
    if (failure.empty() && closedOpening_) {
      endLocked(State::stopped, endedText("the desktop closed the sharing session"));
      g.unlock();
      std::lock_guard b(busLock_);
      closeBusLocked();
      return;
    }
    if (failure.empty()) {
      state_ = State::running;
      why_.clear();
      retryWait_ = kFirstRetry;
      earlyWait_ = kFirstEarlyRetry;
      streams_ = start.streams;
      devices_ = start.devices;
      pointerAt_.reset();
      buttonsHeld_.clear();
      dragTarget_.reset();
      leftOut_ = leftOut;
      primary_.reset();
      clipboardOn_ = start.clipboard;
      clipSession_ = session;
      if (auto c = clipboardObject()) c->renew();
      ++generation_;
    } else {
      state_ = refused ? State::refused : State::failed;
      why_ = failure;
      streams_.clear();
      // A portal that ended a request before its dialog (as one still letting go of a session
      // just ended may) troubles no one when asked again soon; after a few such, the usual wait.
      if (beforeDialog && earlyWait_ < kFirstRetry) {
        retryAt_ = std::chrono::steady_clock::now() + earlyWait_;
        earlyWait_ *= 2;
      } else {
        retryAt_ = std::chrono::steady_clock::now() + retryWait_;
        retryWait_ = std::min<std::chrono::seconds>(retryWait_ * 2, kLongestRetry);
      }
    }
    changed_.notify_all();
    // Its listeners, on a thread of their own: an opening to come does not wait for them.
    if (failure.empty()) listeners_.started();
  }

  // Reads the bus every 50 ms from the first opening on: a session's end is noticed when it
  // comes, and a paste is answered at once.
  // lock_ held.
  void watch() {
    if (watcher_.joinable()) return;
    watcher_ = std::thread([this] {
      for (;;) {
        {
          std::unique_lock l(lock_);
          if (closingNow_.wait_for(l, std::chrono::milliseconds(50), [&] { return closing_; })) return;
        }
        drain();
        relist();
      }
    });
  }

  // The watcher's thread: once the monitors changed and the session went on, which are left out.
  // The layout is read without the bus's lock: input and the clipboard never wait for it.
  void relist() {
    dbus::ConnectionRef conn;
    {
      std::unique_lock b(busLock_, std::try_to_lock);
      if (!b.owns_lock() || !conn_) return;
      // The compositor's outputs tell no one of a move: they are read again every so often.
      const auto at = std::chrono::steady_clock::now();
      if (facts_.places == wayland::DesktopFacts::Places::compositorOutputs && at - relistedAt_ >= kOutputsReread)
        relist_ = true;
      if (!std::exchange(relist_, false)) return;
      relistedAt_ = at;
      conn = dbus::refer(conn_.get());
    }
    const auto now = layout(conn.get());
    std::lock_guard g(lock_);
    if (state_ != State::running) return;
    leftOut_ = wayland::leftOutOf(now.connectors, streams_);
    // The user may have made another monitor primary; a layout not read says nothing of it.
    if (!now.connectors.empty()) primary_ = now.primary;
    // Or moved one: input and the display list go by its place now.
    if (wayland::followPlaces(now, streams_)) ++placesSerial_;
  }

  std::uint64_t placesSerial() override { return placesSerial_; }

  // The monitors the desktop shows now: their connectors and places. Nothing where the desktop
  // does not tell.
  wayland::MonitorLayout layout(DBusConnection* conn) {
    if (facts_.places == wayland::DesktopFacts::Places::compositorOutputs)
      return wayland::layoutOf(wayland::compositorOutputs(*link_, std::chrono::milliseconds(kLayoutMs)));
    const auto made = [&] {
      std::lock_guard g(madeLock_);
      return madeMonitor_;
    }();
    return wayland::displayConfigLayout(conn, made, kLayoutMs);
  }

  void cursorSeen(double x, double y) override {
    std::lock_guard g(lock_);
    // The pictures lag behind the host's own moves: only a cursor seen well after the last of
    // them, somewhere else, was moved by someone else.
    if (!pointerAt_ || std::chrono::steady_clock::now() - pointerMovedAt_ < kCursorSettles) return;
    if (std::abs(pointerAt_->first - x) > 1 || std::abs(pointerAt_->second - y) > 1) pointerAt_ = std::pair{x, y};
  }

  // Input while the session runs; dropped otherwise. The calls go out together; their answers
  // are counted: a refusal apart from a call left unanswered in time, which may have landed.
  // The bus's lock is never held by anything that waits for the user.
  std::vector<InputAnswer> notify(const std::vector<InputCall>& calls) {
    {
      std::lock_guard g(lock_);
      if (state_ != State::running) return {};
    }
    // The connection is held by a reference of its own, not the bus's lock, while the call waits:
    // the bus's reading and the clipboard go on meanwhile.
    dbus::ConnectionRef conn;
    std::string session;
    {
      std::lock_guard b(busLock_);
      if (!conn_) return {};
      conn = dbus::refer(conn_.get());
      session = session_;
    }
    const auto answers = inputCalls(conn.get(), session, calls);
    std::lock_guard g(lock_);
    for (const auto& a : answers) {
      if (a.outcome == InputAnswer::Outcome::refused) ++refusals_, lastRefusal_ = a.why;
      if (a.outcome == InputAnswer::Outcome::unanswered) ++unanswered_, lastUnanswered_ = a.why;
    }
    return answers;
  }

  // Reads what the bus reported: the session closed, the monitors changed, the portal left. Never
  // waits: the status poll on the main thread comes here.
  void drain() {
    std::unique_lock b(busLock_, std::try_to_lock);
    if (!b.owns_lock() || !conn_) return;
    std::optional<std::string> gone;  // the bus or the portal went: not the user's end
    std::vector<dbus::Message> clip;  // given to the clipboard once the bus is free again
    if (!dbus_connection_read_write(conn_.get(), 0)) gone = "the session bus went away";
    bool closed = false;
    // What a session's start read past first: the close of the new session may have come while
    // it waited for its own answers.
    std::vector<dbus::Message> unread = std::exchange(unread_, {});
    while (dbus_connection_dispatch(conn_.get()) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    {
      std::lock_guard s(signalsLock_);
      for (auto& m : signals_) unread.push_back(std::move(m));
      signals_.clear();
    }
    for (auto& held : unread) {
      DBusMessage* in = held.get();
      if (dbus_message_has_interface(in, kClip)) {
        clip.push_back(std::move(held));
        continue;
      }
      // A monitor plugged in later (or made by another program) is no part of what the user
      // approved: the session goes on with the monitors it had.
      if (dbus_message_is_signal(in, kDisplayConfig, "MonitorsChanged")) relist_ = true;
      if (dbus_message_is_signal(in, "org.freedesktop.portal.Session", "Closed") && dbus_message_get_path(in) &&
          session_ == dbus_message_get_path(in))
        closed = true;
      if (dbus_message_is_signal(in, "org.freedesktop.DBus", "NameOwnerChanged")) {
        const char *name = nullptr, *from = nullptr, *to = nullptr;
        if (dbus_message_get_args(in, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &from, DBUS_TYPE_STRING, &to,
                                  DBUS_TYPE_INVALID) &&
            to && !*to && std::strcmp(name, kPortal) == 0)
          gone = "the desktop portal went away";
      }
    }
    if (closed || gone) closeBusLocked();
    b.unlock();
    if (auto c = clipboardObject())
      for (const auto& m : clip) c->onSignal(m.get());
    bool ended = false;
    {
      std::lock_guard g(lock_);
      if ((closed || gone) && state_ == State::opening) closedOpening_ = true;
      if ((closed || gone) && state_ == State::running) {
        // The desktop's Stop, a monitor turned or changed its mode: the same to the host, and the
        // user's to undo. A portal gone asks again (through its dialog, where it has one).
        const bool held = closed || !dialogLocked();
        endLocked(held ? State::stopped : State::closed,
                  closed ? endedText("the desktop ended the sharing") : held ? endedText(*gone) : *gone);
        ended = true;
      }
    }
    if (ended) listeners_.ended();
  }

  // lock_ held. Whether the portal puts up a dialog for the session asked for: with remote input
  // where the input mode posts and the portal offers it, else for the screen alone.
  bool dialogLocked() const {
    return wanted_ != 0 && offersInput_ ? facts_.dialog : facts_.castDialog;
  }

  // lock_ held. The grant ends for every consumer; what the portal remembers of it goes too.
  void endLocked(State state, const std::string& why) {
    deleteToken(tokenFile_);
    state_ = state;
    why_ = why;
    streams_.clear();
    changed_.notify_all();
  }

  // The session connection's filter, on the thread that dispatches it: its signals, for drain().
  static DBusHandlerResult keepSignal(DBusConnection*, DBusMessage* m, void* self) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    auto& me = *static_cast<PortalSessionImpl*>(self);
    std::lock_guard s(me.signalsLock_);
    me.signals_.push_back(dbus::Message{dbus_message_ref(m)});
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  // busLock_ held.
  void closeBusLocked() {
    if (!conn_) return;
    dbus_connection_remove_filter(conn_.get(), &PortalSessionImpl::keepSignal, this);
    {
      std::lock_guard s(signalsLock_);
      signals_.clear();
    }
    conn_.reset();
    session_.clear();
    unread_.clear();
    relist_ = false;
  }

  const wayland::DesktopFacts facts_;
  const std::shared_ptr<wayland::WaylandLink> link_;
  std::mutex lock_;  // state; never held while waiting for the bus
  std::condition_variable changed_;
  State state_ = State::closed;
  std::string why_ = "the sharing session is not open";
  std::vector<PortalStream> streams_;
  // Where the host last put the pointer, in the desktop's coordinates, while it knows.
  std::optional<std::pair<double, double>> pointerAt_;
  std::chrono::steady_clock::time_point pointerMovedAt_;
  std::size_t refusals_ = 0;  // input calls refused since takeRefusals()
  std::string lastRefusal_;
  std::size_t unanswered_ = 0;  // input calls left unanswered in time since takeUnanswered()
  std::string lastUnanswered_;
  std::set<int> buttonsHeld_;  // the buttons the host pressed and has not released
  // The last point the host moved to (its stream and place there), placed anew at a drop.
  std::optional<std::tuple<std::uint32_t, double, double>> dragTarget_;
  std::uint32_t devices_ = 0;
  std::uint32_t wanted_ = 3;  // the devices to ask for: 1 keyboard, 2 pointer
  bool clipboardOn_ = false;
  std::uint64_t generation_ = 0;
  std::string tokenFile_;
  bool closedOpening_ = false;  // the session being opened closed before it ran
  std::vector<std::string> leftOut_;
  std::optional<std::string> primary_;  // the layout's at its last change
  std::string clipSession_;  // the running session's handle, for the clipboard
  wayland::GrantListeners listeners_;
  bool closing_ = false;  // the session object is going
  std::condition_variable closingNow_;
  std::thread watcher_;  // reads the bus from the first opening on
  std::thread opener_;  // the last opening's
  std::atomic<bool> cancelled_{false};  // an opening under way gives up
  bool offersInput_ = true;  // the portal has the remote-input devices wanted
  bool inputKnown_ = false;  // it said so (or not)
  std::chrono::steady_clock::time_point retryAt_;  // a failed portal is asked again from then on unprompted
  std::chrono::seconds retryWait_ = kFirstRetry;
  std::chrono::seconds earlyWait_ = kFirstEarlyRetry;  // the same, for a portal that ended a request before its dialog

  std::mutex busLock_;  // the running session's connection and handle; held only for quick calls
  dbus::Connection conn_;
  std::string session_;
  std::vector<dbus::Message> unread_;  // read past while the session was set up, for drain()
  std::mutex signalsLock_;  // the session connection's signals, dispatched and not yet read
  std::vector<dbus::Message> signals_;
  bool relist_ = false;  // the monitors changed: which are left out is read again
  std::chrono::steady_clock::time_point relistedAt_;  // busLock_
  std::atomic<std::uint64_t> placesSerial_{0};

  std::shared_ptr<PortalClipboard> clipboardObject() {
    std::lock_guard g(clipLock_);
    return clip_;
  }
  std::mutex clipLock_;  // the clipboard, made at its first use where the portal has one
  bool clipChecked_ = false;
  std::shared_ptr<PortalClipboard> clip_;
  std::mutex madeLock_;
  std::optional<std::pair<int, int>> madeMonitor_;  // the host's virtual display's monitor
};

std::string PortalClipboard::session() { return owner_.clipboardSession(); }
dbus::Message PortalClipboard::call(dbus::Message m, int timeoutMs) { return owner_.clipboardCall(m.get(), timeoutMs); }
void PortalClipboard::send(dbus::Message m) { owner_.clipboardSend(m.get()); }

}  // namespace

std::shared_ptr<PortalSession> PortalSession::make(const wayland::DesktopFacts& facts,
                                                  std::shared_ptr<wayland::WaylandLink> link) {
  return std::make_shared<PortalSessionImpl>(facts, std::move(link));
}

void PortalSession::setStateFolder(const std::string& folder) {
  setTokenFile(folder.empty() ? std::string() : folder + "/portal-restore-token");
}
std::string PortalSession::means() {
  return "capture and input through the desktop portal (ScreenCast, RemoteDesktop) and PipeWire";
}

const char* name(ScreenPermission::State state) {
  switch (state) {
    case ScreenPermission::State::closed: return "closed";
    case ScreenPermission::State::opening: return "opening";
    case ScreenPermission::State::running: return "running";
    case ScreenPermission::State::refused: return "refused";
    case ScreenPermission::State::stopped: return "stopped";
    case ScreenPermission::State::failed: return "failed";
  }
  return "closed";
}

}  // namespace platform
