// A monitor of GNOME's compositor's own making: a screencast session's virtual stream
// (org.gnome.Mutter.ScreenCast RecordVirtual), linked to a remote-desktop session of its own that
// puts the pointer on it. Neither asks the user: the host reaches them as any program of the
// user's session does. The compositor makes the monitor when the capture connects to the stream,
// at the size the capture asks for, beside the other monitors; a new size is a new connection.
// Stopping the sessions (or leaving the bus) takes the monitor away. Both are made and ended off
// the caller's thread: a failure to make them shows in setSize, a scale the desktop would not
// take in scaled(). A monitor let go of is kept, unlisted, for a moment: one asked for again
// within it is the same monitor, so that a quick off and on never has the compositor tear a
// monitor down while it makes the next.
#include <dbus/dbus.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/wayland/MutterVirtualMonitor.h"

#include "platform/linux/DBus.h"
#include "platform/linux/wayland/MutterMonitorScale.h"
#include "platform/linux/wayland/MutterNames.h"

namespace platform::wayland {

namespace {

// The display id: "KUV1", far from the shared monitors' 1, 2, ...
constexpr std::uint32_t kId = 0x4b555631;
// How long the compositor may take to announce the stream, and to list the monitor.
constexpr auto kStreamWait = std::chrono::seconds(5);
constexpr auto kScaleWait = std::chrono::seconds(5);
// How long a monitor let go of waits, unlisted, for the next ask before it ends.
constexpr auto kKeptFor = std::chrono::seconds(3);
// How long the compositor may take to take an ended monitor away, and how long the desktop then
// has before the next is made: GNOME Shell still at work on one monitor's removal when the next
// comes may die of it, or never add the next.
constexpr auto kGoneWait = std::chrono::seconds(3);
constexpr auto kSettle = std::chrono::milliseconds(1500);

// Appends an a{sv} of these options.
void appendOptions(DBusMessage* m, const std::vector<dbus::Option>& options) {
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  dbus::appendOptions(&it, options);
}

std::string objectPath(const dbus::Bus::Reply& r) {
  const char* path = nullptr;
  if (!r.ok() || !dbus_message_get_args(r.message.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) || !path)
    return {};
  return path;
}

// The two linked sessions on a bus connection of their own; shared with the capture's pointer
// callback, so the last user closes them.
class Sessions {
 public:
  explicit Sessions(std::shared_ptr<PortalSession> portal) : portal_(std::move(portal)) {}
  ~Sessions() { stop(); }

  // Ends both sessions, and with them the monitor; the pointer calls after it do nothing. A Stop
  // the compositor refuses changes nothing: leaving the bus, as this connection does when the
  // last user lets go of it, ends them too.
  void stop() {
    if (!stopped_.exchange(true) && !remote_.empty()) bus_.call(mutter::kRemoteDesktop, remote_.c_str(), mutter::kRemoteDesktopSession, "Stop");
    // The watch ends within its look's time; from its own thread (the end it told let go of the
    // last hold on these sessions) it only returns after this.
    if (watcher_.joinable()) watcher_.get_id() == std::this_thread::get_id() ? watcher_.detach() : watcher_.join();
  }

  // Both sessions and the virtual stream, started; false with the reason.
  bool start(std::string* error) {
    auto fail = [&](const std::string& what, const dbus::Bus::Reply& r) {
      if (error) *error = what + (r.error.empty() ? "" : ": " + r.error);
      return false;
    };
    if (!bus_) {
      if (error) *error = bus_.error().empty() ? "there is no session bus" : bus_.error();
      return false;
    }
    auto made = bus_.call(mutter::kRemoteDesktop, mutter::kRemoteDesktopPath, mutter::kRemoteDesktop, "CreateSession");
    remote_ = objectPath(made);
    if (remote_.empty()) return fail("the compositor made no remote-desktop session", made);
    auto id = bus_.call(mutter::kRemoteDesktop, remote_.c_str(), DBUS_INTERFACE_PROPERTIES, "Get", [](DBusMessage* m) {
      const char *iface = mutter::kRemoteDesktopSession, *property = "SessionId";
      dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    });
    const std::string sessionId = dbus::variantString(id.message.get());
    if (sessionId.empty()) return fail("the remote-desktop session has no id", id);
    auto cast = bus_.call(mutter::kScreenCast, mutter::kScreenCastPath, mutter::kScreenCast, "CreateSession", [&](DBusMessage* m) {
      appendOptions(m, {{"remote-desktop-session-id", DBUS_TYPE_STRING, sessionId}});
    });
    const std::string castPath = objectPath(cast);
    if (castPath.empty()) return fail("the compositor made no screencast session", cast);
    // The cursor as metadata, as on the shared monitors.
    auto record = bus_.call(mutter::kScreenCast, castPath.c_str(), mutter::kScreenCastSession, "RecordVirtual",
                            [](DBusMessage* m) { appendOptions(m, {{"cursor-mode", DBUS_TYPE_UINT32, {}, 2}}); });
    stream_ = objectPath(record);
    if (stream_.empty()) return fail("the compositor cannot make a virtual monitor", record);
    DBusConnection* conn = bus_.connection();
    const std::string match = "type='signal',interface='" + std::string(mutter::kScreenCastStream) +
                              "',member='PipeWireStreamAdded',path='" + stream_ + "'";
    dbus_bus_add_match(conn, match.c_str(), nullptr);
    auto started = bus_.call(mutter::kRemoteDesktop, remote_.c_str(), mutter::kRemoteDesktopSession, "Start");
    if (!started.ok()) return fail("the remote-desktop session did not start", started);
    const auto deadline = std::chrono::steady_clock::now() + kStreamWait;
    dbus::dispatchWhile(
        conn,
        [&](DBusMessage* in) {
          if (!dbus_message_is_signal(in, mutter::kScreenCastStream, "PipeWireStreamAdded") || !dbus_message_get_path(in) ||
              stream_ != dbus_message_get_path(in))
            return false;
          dbus_message_get_args(in, nullptr, DBUS_TYPE_UINT32, &node_, DBUS_TYPE_INVALID);
          return true;
        },
        [&] { return node_ == 0 && std::chrono::steady_clock::now() < deadline; }, 100);
    dbus_bus_remove_match(conn, match.c_str(), nullptr);
    if (node_ == 0) {
      if (error) *error = "the compositor announced no stream for the virtual monitor";
      return false;
    }
    watchClose();
    return true;
  }

  std::uint32_t node() const { return node_; }

  // The compositor closed the session on its own: GNOME Shell's Stop in its top bar stops every
  // sharing it lists, this one included. That is the user's Stop of the whole sharing, whatever
  // became of the portal's session: it ends here too. Watched on a connection of its own, so
  // that the pointer's calls on this one never meet the watch.
  void watchClose() {
    generation_ = portal_->generation();
    watcher_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "vz.madewatch");
      dbus::Bus bus(false);
      if (!bus) return;
      DBusConnection* conn = bus.connection();
      const std::string match = "type='signal',interface='" + std::string(mutter::kRemoteDesktopSession) +
                                "',member='Closed',path='" + remote_ + "'";
      dbus_bus_add_match(conn, match.c_str(), nullptr);
      // Closed already, before the watch began.
      const bool gone = !bus.call(mutter::kRemoteDesktop, remote_.c_str(), DBUS_INTERFACE_PROPERTIES, "Get", [](DBusMessage* m) {
                           const char *iface = mutter::kRemoteDesktopSession, *property = "SessionId";
                           dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &property,
                                                    DBUS_TYPE_INVALID);
                         }).ok();
      bool closed = gone;
      dbus::dispatchWhile(
          conn,
          [&](DBusMessage* in) {
            if (!dbus_message_is_signal(in, mutter::kRemoteDesktopSession, "Closed")) return false;
            closed = true;
            return true;
          },
          [&] { return !closed && !stopped_; }, 200);
      // The sharing it was made under, not a later one.
      if (closed && !stopped_.exchange(true)) portal_->streamsEnded(generation_);
    });
  }

  void pointerMotion(double x, double y) {
    if (stopped_) return;
    auto r = bus_.call(mutter::kRemoteDesktop, remote_.c_str(), mutter::kRemoteDesktopSession, "NotifyPointerMotionAbsolute", [&](DBusMessage* m) {
      const char* stream = stream_.c_str();
      dbus_message_append_args(m, DBUS_TYPE_STRING, &stream, DBUS_TYPE_DOUBLE, &x, DBUS_TYPE_DOUBLE, &y,
                               DBUS_TYPE_INVALID);
    });
    if (r.ok()) return;
    std::lock_guard g(refusalLock_);
    ++refused_;
    lastRefusal_ = r.error.empty() ? "the compositor did not answer" : r.error;
  }
  // The pointer calls the compositor refused since the last look; `why` its reason for the last.
  std::size_t takeRefusals(std::string* why) {
    std::lock_guard g(refusalLock_);
    if (refused_ && why) *why = lastRefusal_;
    return std::exchange(refused_, 0);
  }

 private:
  const std::shared_ptr<PortalSession> portal_;
  dbus::Bus bus_{false};
  std::string remote_, stream_;
  std::uint32_t node_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread watcher_;
  std::uint64_t generation_ = 0;  // of the sharing it was made under
  std::mutex refusalLock_;
  std::size_t refused_ = 0;
  std::string lastRefusal_;
};

}  // namespace

// The made monitors' calls to the compositor, one after another on one thread of the maker's:
// the caller (often the main thread) never waits for a slow compositor, and every call's answer
// is read there. Each call holds what it works on. Closed, it runs what was posted and ends; what
// is posted later is dropped (what it holds ends with it).
class DesktopCalls {
 public:
  DesktopCalls() : thread_([this] { run(); }) {}
  ~DesktopCalls() { close(); }
  void post(std::function<void()> call) {
    {
      std::lock_guard g(lock_);
      if (closed_) return;
      calls_.push_back(std::move(call));
    }
    posted_.notify_one();
  }
  void close() {
    {
      std::lock_guard g(lock_);
      closed_ = true;
    }
    posted_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "vz.mademonitor");
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock l(lock_);
        posted_.wait(l, [&] { return !calls_.empty() || closed_; });
        if (calls_.empty()) return;
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call();
    }
  }
  std::mutex lock_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> calls_;
  bool closed_ = false;
  std::thread thread_;
};


// What the maker's monitors share with it, kept while any of them is: its desktop's portal
// session, the calls' thread, the one monitor kept after it was let go of, and the sink, which
// the maker's end takes away (a monitor still held then is heard by no one).
struct MutterMonitors::Core {
  explicit Core(std::shared_ptr<PortalSession> p, MadeMonitorSink& s) : portal(std::move(p)), sink(&s) {}
  void toSink(const std::function<void(MadeMonitorSink&)>& tell) {
    std::lock_guard g(sinkLock);
    if (sink) tell(*sink);
  }
  const std::shared_ptr<PortalSession> portal;
  std::mutex sinkLock;
  MadeMonitorSink* sink;
  DesktopCalls calls;
  // The monitor let go of last, while kept for the next ask.
  std::mutex keptLock;
  std::condition_variable keptChanged;
  std::shared_ptr<void> kept;  // a Made
  std::uint64_t keptSerial = 0;
  bool closed = false;
  // When the desktop is done with the last monitor ended; only the calls' thread touches it.
  std::chrono::steady_clock::time_point settled{};
};

namespace {

// The sessions are made, scaled and ended on the desktop calls' thread (the compositor may take
// seconds to answer, and the main thread asks for the monitor): its size is handed to the capture
// once the compositor announced the stream.
class MutterVirtualMonitor final : public VirtualMonitor {
  struct Made;

 public:
  using Core = MutterMonitors::Core;
  // A monitor kept for the next ask ends now.
  static void endKept(const std::shared_ptr<void>& kept) { std::static_pointer_cast<Made>(kept)->end(); }
  // The monitor let go of last, while it is kept; else a new one.
  static std::unique_ptr<MutterVirtualMonitor> make(const std::shared_ptr<Core>& core) {
    if (auto kept = Kept::take(*core)) return std::unique_ptr<MutterVirtualMonitor>(new MutterVirtualMonitor(std::move(kept)));
    return std::unique_ptr<MutterVirtualMonitor>(new MutterVirtualMonitor(std::make_shared<Made>(core)));
  }

  // Out of the capture's list at once; the monitor itself is kept a moment for the next ask (the
  // capture may still hold the pointer's callback, and with it the sessions, until it connects
  // anew: the sessions end on the desktop calls' thread).
  ~MutterVirtualMonitor() override {
    {
      std::lock_guard g(made_->lock);
      made_->held = false;
      if (std::exchange(made_->published, false)) made_->core->toSink([](MadeMonitorSink& s) { s.unlistMadeMonitor(); });
      ++made_->scaleAsked;  // a scale still on its way is for no one
      if (!made_->error && !made_->gone && Kept::keep(made_)) {
        made_->unscaleLocked();
        return;
      }
    }
    made_->end();
  }

  std::uint32_t id() const override { return kId; }

  bool setSize(int width, int height, int, int, std::string* error) override {
    if (width < 1 || height < 1) {
      if (error) *error = "a display needs at least one pixel";
      return false;
    }
    // The grant itself, not only its end's notice, which reaches this display a moment later.
    const bool granted = approvedForInput(*made_->core->portal);
    std::lock_guard g(made_->lock);
    if (!granted && !made_->error) made_->error = "the desktop's sharing ended";
    if (made_->error) {
      if (error) *error = *made_->error;
      return false;
    }
    const bool same = made_->size && made_->size->width == width && made_->size->height == height;
    if (same && (made_->published || !made_->sessions)) return true;
    made_->size = Size{width, height};
    // A kept monitor is listed again once it is back at scale 1 (unscaleLocked).
    if (made_->sessions && !made_->unscaling) made_->publishLocked();
    return true;
  }

  void setScale(double scale) override {
    std::lock_guard g(made_->lock);
    if (std::exchange(made_->scale, scale) != scale && made_->published) made_->scaleLocked(false);
  }

  std::optional<bool> scaled(std::string* why) override {
    std::lock_guard g(made_->lock);
    // A monitor that was never made has no scale to wait for: setSize says why.
    if (made_->error) return true;
    if (!made_->published || made_->scaling == Made::Scaling::pending) return std::nullopt;
    if (made_->scaling == Made::Scaling::failed && why) *why = made_->scaleError;
    return made_->scaling == Made::Scaling::done;
  }

  std::optional<Size> currentSize() override {
    std::lock_guard g(made_->lock);
    return made_->size;
  }
  Size largestScreen() override { return {16384, 16384}; }

 private:
  explicit MutterVirtualMonitor(std::shared_ptr<Made> made) : made_(std::move(made)) {
    {
      std::lock_guard g(made_->lock);
      made_->held = true;
    }
    if (made_->started) return;
    made_->started = true;
    // Made under the user's grant, it goes when the grant ends, however the end came (kept or not).
    made_->core->portal->onEnd([weak = std::weak_ptr<Made>(made_)] {
      const auto made = weak.lock();
      if (!made) return false;
      {
        std::lock_guard g(made->lock);
        made->error = "the desktop's sharing ended";
        if (std::exchange(made->published, false)) made->core->toSink([](MadeMonitorSink& s) { s.unlistMadeMonitor(); });
      }
      made->end();
      return false;
    });
    made_->core->calls.post([made = made_] {
      std::this_thread::sleep_until(made->core->settled);
      auto sessions = std::make_shared<Sessions>(made->core->portal);
      std::string error;
      const bool ok = sessions->start(&error);
      std::unique_lock l(made->lock);
      if (!ok && !made->error) made->error = error.empty() ? "the compositor made no virtual monitor" : error;
      if (!ok || made->gone || made->error) {
        l.unlock();
        sessions->stop();
        return;
      }
      made->sessions = sessions;
      made->publishLocked();
    });
  }

  // The monitors let go of, each kept until the next ask takes it or its moment is over; only
  // the last one can be asked for again.
  class Kept {
   public:
    // False where the maker is closed: the monitor is not kept.
    static bool keep(const std::shared_ptr<Made>& made) {
      auto& k = *made->core;
      std::shared_ptr<Made> before;
      std::uint64_t serial;
      {
        std::lock_guard g(k.keptLock);
        if (k.closed) return false;
        before = std::static_pointer_cast<Made>(std::exchange(k.kept, made));
        serial = ++k.keptSerial;
      }
      k.keptChanged.notify_all();
      if (before) before->end();
      // The wait holds the core; the maker's close ends it at once.
      std::thread([core = made->core, serial] {
        std::shared_ptr<Made> over;
        {
          std::unique_lock l(core->keptLock);
          core->keptChanged.wait_for(l, kKeptFor, [&] { return core->keptSerial != serial; });
          if (core->keptSerial == serial) over = std::static_pointer_cast<Made>(std::exchange(core->kept, nullptr));
        }
        if (over) over->end();
      }).detach();
      return true;
    }
    // The monitor kept, while it can still serve; one the grant's end has ended is of no use.
    static std::shared_ptr<Made> take(Core& k) {
      std::shared_ptr<Made> made;
      {
        std::lock_guard g(k.keptLock);
        made = std::static_pointer_cast<Made>(std::exchange(k.kept, nullptr));
        ++k.keptSerial;
      }
      k.keptChanged.notify_all();
      if (!made) return nullptr;
      {
        std::lock_guard g(made->lock);
        if (!made->error && !made->gone) return made;
      }
      made->end();
      return nullptr;
    }

  };

  struct Made : std::enable_shared_from_this<Made> {
    enum class Scaling { pending, done, failed };
    explicit Made(std::shared_ptr<Core> c) : core(std::move(c)) {}
    const std::shared_ptr<Core> core;
    std::mutex lock;
    std::shared_ptr<Sessions> sessions;  // once started
    std::optional<std::string> error;    // the start failed
    std::optional<Size> size;
    double scale = 1;
    bool started = false;  // its sessions were asked for
    bool gone = false, published = false, everPublished = false;
    bool unscaling = false;  // a kept monitor on its way back to scale 1
    bool held = false;       // by a display, not only kept
    Scaling scaling = Scaling::done;
    std::string scaleError;
    std::uint64_t scaleAsked = 0;  // counts the scales asked: an answer to an older one is stale
    std::shared_ptr<std::atomic<double>> perPoint = std::make_shared<std::atomic<double>>(1.0);
    // Ends the sessions, and with them the monitor, on the desktop calls' thread: after every
    // call asked before, its start included.
    void end() {
      std::shared_ptr<Sessions> ending;
      std::optional<Size> at;
      {
        std::lock_guard g(lock);
        gone = true;
        if (std::exchange(published, false)) core->toSink([](MadeMonitorSink& s) { s.unlistMadeMonitor(); });
        ending = std::move(sessions);
        at = size;
      }
      // The next monitor is made only once the desktop took this one away and had a moment.
      if (ending)
        core->calls.post([ending, core = core, at] {
          ending->stop();
          if (at) madeMonitorUnlisted(at->width, at->height, kGoneWait);
          core->settled = std::chrono::steady_clock::now() + kSettle;
        });
      // The portal session keeps it apart from the user's monitors until the compositor took it away.
      core->calls.post([core = core] { core->toSink([](MadeMonitorSink& s) { s.madeMonitorGone(); }); });
    }
    void publishLocked() {
      if (!size || gone || error) return;
      // The compositor makes its first monitor at scale 1. Later ones, at a new size or kept from
      // before, have the scale the compositor kept for them, which the scaling below reads.
      const bool fresh = !std::exchange(everPublished, true);
      MadeMonitor m;
      m.id = kId;
      m.node = sessions->node();
      m.width = size->width, m.height = size->height;
      m.pointerMotion = [sessions = sessions](double x, double y) { sessions->pointerMotion(x, y); };
      m.takeRefusals = [sessions = sessions](std::string* why) { return sessions->takeRefusals(why); };
      if (fresh) perPoint->store(1);
      m.perPoint = perPoint;
      core->toSink([&](MadeMonitorSink& s) { s.setMadeMonitor(std::move(m)); });
      published = true;
      scaleLocked(fresh);
    }
    // A monitor let go of goes back to scale 1 while kept: the compositor hands a capture that
    // connects to a scaled one its size in points, half its pixels at scale 2. Asked for again, it
    // is listed once it is there, and scaled as a fresh one is.
    void unscaleLocked() {
      if (!size || !sessions || !everPublished || scale == 1) return;
      unscaling = true;
      everPublished = false;
      core->calls.post([self = shared_from_this(), w = size->width, h = size->height] {
        std::string why;
        double perPoint = 1;
        scaleMadeMonitor(
            w, h, 1, kScaleWait,
            [&] {
              std::lock_guard g(self->lock);
              return self->gone;
            },
            &perPoint, &why);
        std::lock_guard g(self->lock);
        self->unscaling = false;
        if (self->held && self->sessions && !self->published) self->publishLocked();
      });
    }
    // The compositor makes the monitor at scale 1 once the capture connects at its size (`fresh`):
    // another scale comes after, on the desktop calls' thread, and its answer is kept for scaled().
    void scaleLocked(bool fresh) {
      const auto asked = ++scaleAsked;
      if (!size || (fresh && scale == 1)) {
        scaling = Scaling::done;
        return;
      }
      scaling = Scaling::pending;
      core->calls.post([self = shared_from_this(), w = size->width, h = size->height, s = scale, asked] {
        std::string why;
        double perPoint = 1;
        const auto cancelled = [&] {
          std::lock_guard g(self->lock);
          return self->gone || self->scaleAsked != asked;
        };
        // Only once the capture has its stream: one that connects to a monitor already scaled is
        // handed its size in points, half its pixels at scale 2.
        const auto until = std::chrono::steady_clock::now() + kScaleWait;
        for (bool streamed = false; !streamed && !cancelled() && std::chrono::steady_clock::now() < until;) {
          self->core->toSink([&](MadeMonitorSink& sink) { streamed = sink.madeMonitorStreamed(); });
          if (!streamed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const bool ok = scaleMadeMonitor(w, h, s, kScaleWait, cancelled, &perPoint, &why);
        std::lock_guard g(self->lock);
        if (self->scaleAsked != asked) return;
        // Listed anew in points before anyone learns it is scaled.
        if (self->perPoint->exchange(perPoint) != perPoint)
          self->core->toSink([](MadeMonitorSink& s) { s.madeMonitorScaled(); });
        self->scaling = ok ? Scaling::done : Scaling::failed;
        self->scaleError = why;
      });
    }
  };
  std::shared_ptr<Made> made_;
};

}  // namespace

MutterMonitors::MutterMonitors(std::shared_ptr<PortalSession> portal, MadeMonitorSink& sink)
    : core_(std::make_shared<Core>(std::move(portal), sink)) {}

MutterMonitors::~MutterMonitors() {
  std::shared_ptr<void> kept;
  {
    std::lock_guard g(core_->keptLock);
    core_->closed = true;
    kept = std::exchange(core_->kept, nullptr);
    ++core_->keptSerial;
  }
  core_->keptChanged.notify_all();
  if (kept) MutterVirtualMonitor::endKept(kept);
  // Its stop and what else was asked run before the thread ends; nothing reaches the sink after.
  core_->calls.close();
  std::lock_guard g(core_->sinkLock);
  core_->sink = nullptr;
}

bool MutterMonitors::available() { return dbus::hasOwner(mutter::kScreenCast); }

std::unique_ptr<VirtualMonitor> MutterMonitors::make(std::string* error) {
  // GNOME makes one for any program that asks: the host asks only under the user's approval.
  auto& portal = *core_->portal;
  if (!approvedForInput(portal)) {
    // Said as it is: a sharing the user stopped (or that never began) is not a refusal of input.
    if (error)
      *error = portal.state() != PortalSession::State::running
                   ? "the desktop's sharing is not running: " + portal.why()
                   : "the desktop's sharing dialog has not allowed remote interaction";
    return nullptr;
  }
  return MutterVirtualMonitor::make(core_);
}

bool approvedForInput(PortalSession& portal) {
  return portal.state() == PortalSession::State::running && portal.injects();
}

}  // namespace platform::wayland
