// The capture's connection to the portal session's PipeWire remote: connecting to the nodes the
// session handed over, the streams' format and ends, and tearing down.
#include "platform/linux/wayland/PipeWireCapture.h"

#include <spa/buffer/meta.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/Handles.h"
#include "platform/StartThread.h"
#include "platform/linux/wayland/MonitorStream.h"

namespace platform::wayland {

namespace {

// How long connecting waits for the remote to list its nodes.
constexpr int kRegistryWaitSeconds = 3;

// Each node the remote shows, by id: its serial, which PipeWire never hands out again (ids it
// does). Loop locked; nothing when the remote did not answer in time.
std::optional<std::map<std::uint32_t, std::string>> nodeSerials(pw_thread_loop* loop, pw_core* core) {
  struct Listing {
    pw_thread_loop* loop;
    std::map<std::uint32_t, std::string> serials;
    int seq = 0;
    bool done = false;
  } listing{loop, {}, 0, false};
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
      const char* serial = props ? spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL) : nullptr;
      if (serial && type && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0)
        static_cast<Listing*>(data)->serials[id] = serial;
    };
    e.global_remove = [](void* data, std::uint32_t id) { static_cast<Listing*>(data)->serials.erase(id); };
    return e;
  }();
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = [](void* data, std::uint32_t id, int seq) {
      auto* l = static_cast<Listing*>(data);
      if (id == PW_ID_CORE && seq == l->seq) l->done = true;
      pw_thread_loop_signal(l->loop, false);
    };
    return e;
  }();
  pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (!registry) return std::nullopt;
  spa_hook registryHook{}, coreHook{};
  pw_registry_add_listener(registry, &registryHook, &registryEvents, &listing);
  pw_core_add_listener(core, &coreHook, &coreEvents, &listing);
  listing.seq = pw_core_sync(core, PW_ID_CORE, 0);
  for (int i = 0; i < kRegistryWaitSeconds && !listing.done; ++i) pw_thread_loop_timed_wait(loop, 1);
  spa_hook_remove(&coreHook);
  spa_hook_remove(&registryHook);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  if (!listing.done) return std::nullopt;
  return std::move(listing.serials);
}

// A monitor's size in the desktop's coordinates, from the session's and that of its pictures: the
// session's may be from before the monitor turned or changed its mode. Pictures of the session's
// shape keep its size (finer ones are a scaled monitor's); of that shape turned a quarter, the
// size turned; of another shape, their own.
std::pair<int, int> shownSize(int w, int h, int pw, int ph) {
  if (w <= 0 || h <= 0) return {pw, ph};
  const double near = 0.02;
  if (std::abs(double(pw) * h - double(ph) * w) <= near * w * ph) return {w, h};
  if (std::abs(double(pw) * w - double(ph) * h) <= near * h * ph) return {h, w};
  return {pw, ph};
}

}  // namespace

PipeWireCapture::~PipeWireCapture() {
  {
    std::unique_lock t(tellLock_);
    closing_ = true;
    told_.wait(t, [&] { return telling_ == 0; });
  }
  std::lock_guard s(setupLock_);
  teardownLocked();
}

bool PipeWireCapture::sync(std::chrono::milliseconds wait) {
  // The main thread never waits for PipeWire or the bus (the remote's descriptor, the node list):
  // a thread of its own connects, and the answer is what is connected now. Nor does it ask: a
  // question about the displays there must not put the desktop's dialog up (the host asks when
  // it starts listening).
  if (onStartThread()) {
    if (connected()) return true;
    if (!syncing_.exchange(true)) {
      {
        std::lock_guard t(tellLock_);
        if (closing_) return false;
        ++telling_;
      }
      std::thread([this] {
        syncHere(std::chrono::milliseconds(0), false);
        syncing_ = false;
        std::lock_guard t(tellLock_);
        if (--telling_ == 0) told_.notify_all();
      }).detach();
    }
    return false;
  }
  return syncHere(wait, true);
}

void PipeWireCapture::forgetGoneOf(std::uint64_t generation) {
  if (goneGeneration_ != generation) goneNodes_.clear(), goneGeneration_ = generation;
}

bool PipeWireCapture::connected() {
  if (broken()) return false;
  std::lock_guard f(frameLock_);
  return !monitors_.empty();
}

bool PipeWireCapture::syncHere(std::chrono::milliseconds wait, bool ask) {
  const auto state = portal_.state();
  if (state != PortalSession::State::running) {
    // The session ended (stopped, refused, closed): its pictures end for the host now.
    {
      std::lock_guard s(setupLock_);
      if (loop_) teardownLocked();
    }
    if (!ask) return false;
    // Only a session the host asked for is asked again (the portal went away): a host that never
    // shares the screen (the test pattern) never puts the dialog up, and one the user stopped
    // waits for the user.
    if (state == PortalSession::State::stopped) return false;
    if (state == PortalSession::State::closed && portal_.generation() == 0) return false;
    if (wait.count() == 0) {
      portal_.open(false);
      return false;
    }
    if (!portal_.ensure(wait)) return false;
  }
  std::optional<std::uint64_t> everyStreamEnded;
  const bool ok = [&] {
    std::lock_guard s(setupLock_);
    const auto generation = portal_.generation();
    bool sharedDead = false, madeDead = false, allDead = true;
    {
      std::lock_guard f(frameLock_);
      for (auto& m : monitors_) {
        (m->made ? madeDead : sharedDead) |= m->dead;
        if (!m->made) allDead = allDead && m->dead;
      }
      allDead = allDead && sharedDead;
      sharedDead = sharedDead || coreDead_;
    }
    if (loop_ && generation == generation_ && !sharedDead && !madeDead && madeGeneration() == madeSeen_) return true;
    if (loop_ && sharedDead && generation == generation_) {
      // A shared monitor's stream ended while the portal still says its session runs (the monitor
      // was turned off or unplugged): that node is no longer the session's (another program's may
      // take its id), and the other monitors go on without it. With none left, or the
      // connection itself broken, only a new session hands out others.
      std::lock_guard f(frameLock_);
      if (coreDead_ || allDead) endedGeneration_ = generation;
      forgetGoneOf(generation);
      for (const auto& m : monitors_)
        if (m->dead && !m->made) goneNodes_.insert(m->portal.node);
    }
    // Every stream of the session ended, the portal not told: the desktop stopped sharing.
    if (loop_ && allDead && generation == generation_) everyStreamEnded = generation;
    teardownLocked();
    if (generation == endedGeneration_) return false;
    allGone_ = false;
    const bool connected = connectLocked();
    if (allGone_) everyStreamEnded = generation;
    return connected;
  }();
  if (everyStreamEnded) portal_.streamsEnded(*everyStreamEnded);
  return ok;
}

void PipeWireCapture::onFormat(MonitorStream& m, const spa_pod* param) {
  if (!m.takeFormat(param)) return;
  const spa_video_info_raw& info = m.format;
  {
    std::lock_guard f(frameLock_);
    m.maxFps = info.max_framerate.denom ? int(info.max_framerate.num / info.max_framerate.denom) : 0;
    // What the pictures show, not what the session said (a made monitor is the size it was made).
    if (m.formatKnown && !m.made)
      std::tie(m.portal.width, m.portal.height) =
          shownSize(m.shared.width, m.shared.height, int(info.size.width), int(info.size.height));
    if (m.formatKnown) m.pixelWidth = int(info.size.width), m.pixelHeight = int(info.size.height);
    ++layoutSerial_;
  }
  m.askBuffers();
}

void PipeWireCapture::onState(MonitorStream& m, pw_stream_state state) {
  {
    std::lock_guard f(frameLock_);
    if (state != PW_STREAM_STATE_STREAMING) m.streamingSince.reset();
    else if (!m.streamingSince) m.streamingSince = std::chrono::steady_clock::now();
  }
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    bool allDead = !m.made, connected = false;
    {
      std::lock_guard f(frameLock_);
      m.dead = true;
      for (const auto& other : monitors_) {
        connected = connected || other.get() == &m;
        if (!other->made) allDead = allDead && other->dead;
      }
    }
    frameArrived_.notify_all();
    // Every shared stream of the connection ended (not its own teardown), perhaps with nobody
    // looking (no client): the grant's end is told now, from a thread of its own (not this one,
    // which the teardown stops).
    if (allDead && connected) {
      std::lock_guard t(tellLock_);
      if (closing_) return;
      ++telling_;
      std::thread([this] {
        syncHere(std::chrono::milliseconds(0), false);
        std::lock_guard t(tellLock_);
        --telling_;
        told_.notify_all();
      }).detach();
    }
  }
}

void PipeWireCapture::onCoreError() {
  {
    std::lock_guard f(frameLock_);
    coreDead_ = true;
  }
  frameArrived_.notify_all();
}

std::uint64_t PipeWireCapture::madeGeneration() {
  std::lock_guard g(madeLock_);
  return madeGeneration_;
}

bool PipeWireCapture::connectLocked() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  auto streams = portal_.streams();
  forgetGoneOf(portal_.generation());
  std::erase_if(streams, [&](const PortalStream& s) { return goneNodes_.count(s.node) != 0; });
  std::optional<MadeMonitor> made;
  {
    std::lock_guard g(madeLock_);
    made = made_;
    madeSeen_ = madeGeneration_;
  }
  base::UniqueFd fd(portal_.openPipeWireRemote());
  if (!fd || streams.empty()) return false;
  loop_ = pw_thread_loop_new("vz.pipewire", nullptr);
  context_ = loop_ ? pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0) : nullptr;
  if (!context_ || pw_thread_loop_start(loop_) < 0) {
    teardownLocked();
    return false;
  }
  generation_ = portal_.generation();
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect_fd(context_, fd.release(), nullptr, 0);  // takes the descriptor
  bool ok = core_ != nullptr, gone = false;
  if (ok) {
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      // The connection itself broke; a core error about a link of a node that went away (a
      // monitor turned off) leaves the other streams running.
      e.error = [](void* data, std::uint32_t id, int, int res, const char*) {
        if (id == PW_ID_CORE && res == -EPIPE) static_cast<PipeWireCapture*>(data)->onCoreError();
      };
      return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    std::vector<std::shared_ptr<MonitorStream>> list;
    // Only the nodes the session handed over, each by the serial it has now: a node that went
    // away is not followed to whatever takes its id next.
    const auto serials = nodeSerials(loop_, core_);
    ok = serials.has_value();
    for (std::size_t i = 0; ok && i < streams.size(); ++i) {
      const auto serial = serials->find(streams[i].node);
      if (serial == serials->end()) {
        goneNodes_.insert(streams[i].node);
        continue;
      }
      auto m = MonitorStream::open(this, core_, streams[i], serial->second, std::nullopt);
      ok = m != nullptr;
      if (m) list.push_back(std::move(m));
    }
    // None of the session's nodes is left on its remote: it has ended, whatever the portal says yet.
    allGone_ = gone = ok && list.empty();
    ok = ok && !gone;
    if (ok && made) {
      // Beside the shared monitors, where the compositor puts a new one.
      PortalStream at{made->node, 0, 0, made->width, made->height};
      for (const auto& s : streams) at.x = std::max(at.x, s.x + s.width);
      // Without it the shared monitors still stream; the made one is not listed.
      if (!defaultRemote_) madeCore_ = pw_context_connect(context_, nullptr, 0);
      else if (const int remote = defaultRemote_(); remote >= 0)
        madeCore_ = pw_context_connect_fd(context_, remote, nullptr, 0);
      const auto madeSerials = madeCore_ ? nodeSerials(loop_, madeCore_) : std::nullopt;
      if (madeSerials)
        if (const auto serial = madeSerials->find(made->node); serial != madeSerials->end())
          if (auto m = MonitorStream::open(this, madeCore_, at, serial->second, made)) list.push_back(std::move(m));
    }
    std::lock_guard f(frameLock_);
    monitors_ = std::move(list);
    coreDead_ = false;
    ++layoutSerial_;
  }
  pw_thread_loop_unlock(loop_);
  if (!ok) teardownLocked();
  if (gone) endedGeneration_ = generation_;
  return ok;
}

void PipeWireCapture::teardownLocked() {
  // The streams and connections go under the loop's lock while it still runs. With the loop
  // stopped first, PipeWire ran the streams' callbacks on its data thread beside their
  // destruction here, and the two were seen to spin against each other for ever.
  if (loop_) pw_thread_loop_lock(loop_);
  std::vector<std::shared_ptr<MonitorStream>> old;
  {
    std::lock_guard f(frameLock_);
    old = std::move(monitors_);
    monitors_.clear();
    cursor_ = {};
    ++layoutSerial_;
  }
  for (auto& m : old)
    if (m->stream) pw_stream_destroy(m->stream);
  if (core_) pw_core_disconnect(core_);
  core_ = nullptr;
  if (madeCore_) pw_core_disconnect(madeCore_);
  madeCore_ = nullptr;
  if (loop_) {
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  if (context_) pw_context_destroy(context_);
  context_ = nullptr;
  if (loop_) pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
  frameArrived_.notify_all();
}

}  // namespace platform::wayland
