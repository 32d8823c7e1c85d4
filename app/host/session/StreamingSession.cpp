#include "app/host/session/StreamingSession.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "app/host/common/HostLog.h"
#include "app/host/common/MainActor.h"
#include "kit/protocol/Feature.h"
#include "kit/media/VideoFrame.h"
#include "base/ThreadRole.h"

namespace vzhost {

using namespace zuzoze;

StreamingSession::StreamingSession(std::shared_ptr<LinkSession> link, HostOptions options, CaptureSourceKind sourceKind,
                                   std::shared_ptr<InputInjector> injector, Environment environment)
    : link_(std::move(link)),
      options_(std::move(options)),
      injector_(std::move(injector)),
      env_(std::move(environment)),
      outbox_(link_),
      covers_(env_.covers),
      video_(link_, {options_.fps, options_.maxBitrate, options_.maxBitrateChosen, options_.simulateDropEvery},
             [clock = env_.clock] { return clock->uptime(); }),
      follower_(options_,
                {[displays = env_.displays](int testDisplays) { return displays->list(testDisplays); },
                 [clock = env_.clock](std::chrono::milliseconds d) { clock->sleep(d); },
                 [clock = env_.clock] { return clock->uptime(); }, env_.displayPoll, {}, env_.desk},
                injector_, video_, sequence_, port_, env_.displayHost),
      services_(link_, options_,
                {env_.desktop, env_.desk, env_.watchCursor, env_.watchTextFocus, env_.sound, env_.displays},
                injector_, video_, follower_, port_),
      stream_(options_, {env_.displays, env_.clock}, sourceKind, injector_, video_, follower_, services_, sequence_,
              port_),
      input_(options_, *injector_, follower_, port_),
      stats_(link_, env_.clock, video_, services_, static_cast<ServiceOwner&>(port_)) {}

// The follower's, the services' and the stream's view of the session. Every call comes while the session lives
// (they are part of it); the host controller's callbacks are read when asked, as it sets them
// after start.
bool StreamingSession::Port::restart() { return s_.stream_.restart(); }
bool StreamingSession::Port::streaming() { return s_.stream_.streaming(); }
void StreamingSession::Port::forgetRegion() { s_.stream_.forgetRegion(); }
std::shared_ptr<const std::atomic<bool>> StreamingSession::Port::ending() { return s_.ending_; }

void StreamingSession::Port::adopt(std::thread thread) { s_.threads_.adopt(std::move(thread)); }

void StreamingSession::Port::close(const std::string& reason) { s_.close(reason); }
bool StreamingSession::Port::ended() { return s_.hasEnded(); }
bool StreamingSession::Port::displaysNegotiated() { return s_.features_.has(Feature::displays); }
void StreamingSession::Port::send(const ControlMessage& message) { s_.send(message); }
bool StreamingSession::Port::negotiated(std::string_view feature) const { return s_.features_.has(feature); }
std::shared_ptr<void> StreamingSession::Port::keep() { return s_.weak_from_this().lock(); }

void StreamingSession::Port::spawn(std::function<void()> work) {
  s_.spawn([work = std::move(work)](std::shared_ptr<StreamingSession>) { work(); });
}

void StreamingSession::Port::changed() { s_.updated(); }

void StreamingSession::updated() {
  if (env_.sessionHost.expired()) return;
  auto self = shared_from_this();
  MainActor::call([self] {
    if (auto host = self->env_.sessionHost.lock()) host->updated(self);
  });
}

StreamingSession::~StreamingSession() {
  *ending_ = true;
  threads_.joinAll();
}

std::optional<std::uint32_t> StreamingSession::extraDisplay() const { return follower_.extraDisplay(); }

void StreamingSession::afterQueued(std::function<void()> then) {
  sequence_.post([this, then = std::move(then)] { services_.afterQueued(then); });
}

std::set<std::string> StreamingSession::features() const { return features_.agreed(); }

bool StreamingSession::hasEnded() const {
  std::lock_guard g(lock_);
  return ended_;
}

void StreamingSession::spawn(std::function<void(std::shared_ptr<StreamingSession>)> work) {
  std::weak_ptr<StreamingSession> weak = weak_from_this();
  std::thread([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(std::move(self));
  }).detach();
}

// ---------------------------------------------------------------------------------------------
// Start, outbox, close

void StreamingSession::start() {
  hostLog("session: " + link_->peerName() + " connected");
  std::weak_ptr<StreamingSession> weak = weak_from_this();
  std::vector<std::thread> started;
  // The receive loop keeps the session until its link ends, from the start: a session whose
  // owner let go before this thread ran would otherwise never run it, never finish, and leave
  // the outbox's drain waiting in the destructor's join.
  started.emplace_back([self = shared_from_this()] { self->receiveLoop(); });
  started.emplace_back([weak] {
    if (auto self = weak.lock()) self->video_.sendLoop();
  });
  started.emplace_back([weak] {
    if (auto self = weak.lock()) self->stats_.run();
  });
  started.push_back(outbox_.drain());
  for (auto& t : started) threads_.adopt(std::move(t));
}

void StreamingSession::close(const std::string& reason) {
  {
    std::lock_guard g(lock_);
    if (!hostBye_ && !clientBye_) hostBye_ = reason;
  }
  outbox_.bye(reason);
}

// ---------------------------------------------------------------------------------------------
// Summary and source switch

StreamingSession::Summary StreamingSession::summary() const {
  const auto linkStats = link_->stats();
  std::lock_guard g(lock_);
  Summary s;
  s.clientName = clientName_;
  s.stream = video_.stream();
  s.fps = video_.lastFPS();
  s.kbps = video_.lastKbps();
  s.droppedSends = video_.totalDroppedSends();
  s.clientStats = stats_.clientReport();
  s.path = linkStats.path;
  s.rttMs = linkStats.rttMs;
  s.videoPaused = stream_.videoPaused();
  s.soundOn = services_.soundOn();
  if (const auto mic = services_.microphone()) s.micDevice = mic->device().name;
  return s;
}

void StreamingSession::switchSource(CaptureSourceKind kind) {
  VZ_MAIN_THREAD();
  stream_.switchSource(kind);
}

// ---------------------------------------------------------------------------------------------
// The orderly end, run by the receive loop once the link's event stream has ended

void StreamingSession::finish() {
  // The change under way ends; queued ones are dropped and none starts after this.
  sequence_.close();
  {
    std::lock_guard g(lock_);
    ended_ = true;
    *ending_ = true;
  }
  stats_.end();
  services_.end();
  injector_->setOnPointerLeftDesktop(nullptr);
  injector_->setOnTextLost(nullptr);
  outbox_.finish();
  video_.finish();
  input_.finish();
  power_.end();
  covers_.end(!follower_.extraDisplay());
  hostLog("session: ended");
  auto self = shared_from_this();
  MainActor::call([self] {
    self->services_.stopWatching();
    self->follower_.stopWatching();
    if (auto host = self->env_.sessionHost.lock()) host->ended(self);
  });
}

}  // namespace vzhost
