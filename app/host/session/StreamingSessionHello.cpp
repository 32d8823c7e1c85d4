// The client's hello: checks, admission, feature negotiation and the start sequence.
#include "app/host/common/HostLog.h"
#include "app/host/common/MainActor.h"
#include "app/host/session/StreamingSession.h"

#include "kit/protocol/Feature.h"
#include "base/ThreadRole.h"

namespace vzhost {

using namespace zuzoze;

SessionFeatures::Offer StreamingSession::offer() const {
  // The portal has no desktop-neutral way to list windows; window pictures need only the X
  // display here, with no capture permission of their own.
  SessionFeatures::Offer o;
  o.windows = options_.testDisplays > 0 || (injector_->injects() && env_.windows);
  o.virtualDisplay =
      (stream_.sourceKind() == CaptureSourceKind::display && env_.makesDisplays) || options_.testDisplays >= 1;
  o.fullChroma = VideoEncoder::encodesFullChroma();
  o.clipboard = !options_.noClipboard && env_.watchClipboard;
  o.audio = !options_.noAudio;
  o.mic = !options_.noMic && env_.sound->micOutput(options_.micDevice).has_value();
  o.extraDisplays = admitsExtras.load();
  // Where the desktop has no tablet for the host, the pen moves and clicks the pointer.
  o.pen = options_.inputMode != InputMode::moveOnly;
  // Offered only where the monitors can go black while capture still sees the desktop.
  o.privacyScreen = covers_.offered();
  return o;
}

void StreamingSession::handleHello(const ClientHello& hello) {
  VZ_ON_SEQUENCE(sequence_);
  {
    std::lock_guard g(lock_);
    clientName_ = hello.deviceName;
  }
  input_.releasePen();
  std::string line = "session: hello from " + hello.deviceName + ", protocol v" +
                     std::to_string(hello.protocolVersion) + ", viewport " + std::to_string(hello.viewport.width) +
                     "x" + std::to_string(hello.viewport.height) + " (" + hello.viewport.layout + ")";
  if (hello.extraDisplay) line += ", an extra session for display " + std::to_string(*hello.extraDisplay);
  hostLog(line);
  if (hello.protocolVersion != 1)
    return close("protocol version " + std::to_string(hello.protocolVersion) + " not supported (host speaks 1)");
  if (std::find(hello.codecs.begin(), hello.codecs.end(), "hevc") == hello.codecs.end())
    return close("client does not decode HEVC");

  // Admission, on the main actor.
  auto admission = Admission::main();
  if (!env_.sessionHost.expired()) {
    auto self = shared_from_this();
    admission = MainActor::call<Admission>(
        [self, &hello] {
          auto host = self->env_.sessionHost.lock();
          return host ? host->admit(self, hello) : Admission::refused("the host is stopping");
        },
        Admission::refused("the host is stopping"));
  }
  if (admission.kind == Admission::Kind::refused) {
    hostLog("session: refused (" + admission.reason + ")");
    return close(admission.reason);
  }
  const bool extra = admission.kind == Admission::Kind::extra;
  if (extra) {
    const auto displays = listDisplays();
    const bool listed = std::any_of(displays.begin(), displays.end(),
                                    [&](const HostDisplay& d) { return d.id == admission.display; });
    if (!listed) return close("display " + std::to_string(admission.display) + " is not there");
    follower_.setExtraDisplay(admission.display);
  }

  auto names = SessionFeatures::negotiate(SessionFeatures::names(offer(), extra), hello.features);
  features_.agree(names);
  if (features_.has(Feature::privacyScreen)) {
    // Decided now, not at start: another host may cover this display's monitors meanwhile, and
    // the client is told only what it has.
    if (!covers_.begin(injector_->mode() == InputMode::dryRun)) {
      hostLog("session: privacy screen not granted: the monitors cannot be covered now");
      features_.withdraw(Feature::privacyScreen);
      names.erase(std::remove(names.begin(), names.end(), Feature::privacyScreen), names.end());
    }
  }
  if (!names.empty()) {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    hostLog("session: features " + joined + " (" + hello.platform.value_or("no platform named") + ")");
  }
  const bool displays = features_.has(Feature::displays);
  if (displays && !options_.noFollowPointer) {
    std::weak_ptr<StreamingSession> weak = weak_from_this();
    // Called on the input thread, which must not wait for the switch (the switch moves the
    // pointer, and later input waits behind it): queued.
    injector_->setOnPointerLeftDesktop([weak](Point point) {
      if (auto self = weak.lock())
        self->sequence_.post([weak, point] {
          if (auto session = weak.lock()) session->follower_.followPointer(point);
        });
    });
  }
  input_.reportLostInput();
  std::string name;
  {
    std::lock_guard g(lock_);
    name = clientName_;
  }
  power_.begin("Kuv Plim session with " + name);
  UserActivity::shared().declare();

  stream_.start(hello.viewport);
  const auto stream = video_.stream();
  if (!stream) return close("could not start the stream");

  send(ControlMessage::welcome(
      HostWelcome(1, env_.identity->hostName(), *stream, injector_->effectiveModeName(), names, std::string("linux"))));
  if (!extra) {
    if (auto wake = env_.identity->wakeInfo()) send(ControlMessage::wakeInfo(*wake));
  }
  if (displays) follower_.sendDisplays();
  auto self = shared_from_this();
  if (extra || displays) MainActor::call([self] { self->follower_.watchScreens(); });
  MainActor::call([self] {
    self->services_.startWatching();
    if (auto host = self->env_.sessionHost.lock()) host->updated(self);
  });
}

}  // namespace vzhost
