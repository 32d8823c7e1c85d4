#include "app/client/session/PlimSession.h"

#include <thread>

#include <unistd.h>

#include "app/client/common/PlimLog.h"
#include "kit/link/LinkCloseReason.h"
#include "kit/media/HEVCFormat.h"
#include "kit/media/SoundPacket.h"
#include "kit/protocol/Feature.h"
#include "kit/protocol/ProtocolVersion.h"
#include "platform/SessionControl.h"
#include "platform/VideoDecoder.h"

namespace vzclient {

using namespace zuzoze;

namespace {

PlimServices withDefaults(PlimServices services) {
  static const std::shared_ptr<VideoDecoderFactory> platformDecoders = platform::makeHevcDecoderFactory();
  if (!services.decoders) services.decoders = platformDecoders;
  return services;
}

std::string endMessage(const std::optional<std::string>& bye, const std::string& reason) {
  if (bye) return "The host ended the session: " + *bye;
  auto r = linkCloseReasonFrom(reason);
  if (!r) return "Disconnected: " + reason;
  switch (*r) {
    case LinkCloseReason::closed: return "Disconnected.";
    case LinkCloseReason::closedByPeer: return "The host closed the session.";
    case LinkCloseReason::hostShutdown: return "The host stopped.";
    case LinkCloseReason::notPaired: return "This computer is no longer paired with the host. Pair it again.";
    case LinkCloseReason::replaced: return "Another session from this computer took over.";
    case LinkCloseReason::timedOut: return "The connection was lost.";
    case LinkCloseReason::error: return "The session failed.";
  }
  return "Disconnected: " + reason;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

std::string PlimSession::defaultDeviceName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "computer";
  return name;
}

std::shared_ptr<PlimSession> PlimSession::make(PlimHost host, std::shared_ptr<LinkSession> link, Viewport viewport,
                                               PlimOptions options, bool stowed,
                                               std::optional<std::uint32_t> extraDisplay, PlimServices services) {
  return std::shared_ptr<PlimSession>(new PlimSession(std::move(host), std::move(link), std::move(viewport),
                                                      std::move(options), stowed, extraDisplay, std::move(services)));
}

PlimSession::PlimSession(PlimHost host, std::shared_ptr<LinkSession> link, Viewport viewport, PlimOptions options,
                         bool stowed, std::optional<std::uint32_t> extraDisplay, PlimServices services)
    : host_(std::move(host)),
      services_(withDefaults(std::move(services))),
      core_(std::move(link), std::move(options), services_.clock, extraDisplay, stowed, [this] { publish(); }),
      displays_(core_, {services_.displayCardShown, services_.showDisplayCard},
                !extraDisplay && (core_.options().virtualDisplay || host_.virtualDisplay.value_or(false))),
      picture_(core_, displays_, services_.decoders, services_.sink),
      clipboard_(core_, services_.clipboard, services_.applicationActive),
      sound_(core_, services_.makeSound ? services_.makeSound() : nullptr),
      input_(core_, displays_, clipboard_,
             core_.options().keyMapping.value_or(host_.keyMapping.value_or(KeyMapping::position))),
      ticker_(core_, picture_, sound_, clipboard_, input_, std::move(viewport), services_.logsStats),
      gamepads_(std::make_unique<PlimGamepads>(services_.gamepads, core_.sharedClock())) {}

PlimSession::~PlimSession() {
  core_.link()->close();
  // The link's own end can come much later (the peer answers the close): the reader stops now,
  // so that no work of this session is handed to the application once it is gone.
  stopReading_ = true;
  core_.link()->events()->finish();
  // Never this thread: the reader holds no reference to the session.
  if (reader_.joinable()) reader_.join();
  // Let go before the link's end was handled (an extra display's window closed as the host
  // quit): its end is known all the same, and said once.
  if (closed_ || bye_) logEnd(std::string(rawValue(LinkCloseReason::closed)));
}

std::vector<std::string> PlimSession::offeredFeatures() const {
  const bool fullChroma = HEVCFormat::decodesFullChroma(*services_.decoders);
  std::vector<std::string> out;
  if (core_.extraDisplay()) {
    for (auto f : Feature::forExtraDisplays)
      if (f != Feature::chroma444 || fullChroma) out.emplace_back(f);
    return out;
  }
  for (auto f : {Feature::displays, Feature::hostKeys, Feature::mouse, Feature::dataSaver, Feature::region,
                 Feature::audio, Feature::mic, Feature::gamepad, Feature::virtualDisplay, Feature::frameRate,
                 Feature::hdr, Feature::quality, Feature::extraDisplays, Feature::windowList})
    out.emplace_back(f);
  if (!core_.options().noClipboard) out.emplace_back(Feature::clipboard);
  if (fullChroma) out.emplace_back(Feature::chroma444);
  return out;
}

void PlimSession::setNotice(std::optional<std::string> notice) {
  core_.setNotice(std::move(notice));
  publish();
}

void PlimSession::dismissUntyped() {
  core_.setUntyped(std::nullopt);
  publish();
}

void PlimSession::beginActivity() {
  activity_.reset();
  if (!services_.holdsWakeLock || core_.stowed()) return;  // put away, the machine may sleep
  std::string status;
  activity_ = platform::PowerInhibit::take(platform::PowerInhibit::Kind::display, "Kuv Plim session", &status);
}

void PlimSession::start() {
  if (core_.started()) return;
  std::weak_ptr<PlimSession> weak = weak_from_this();
  core_.open(weak);
  picture_.start();
  sound_.start();

  gamepads_->announce = [weak](const GamepadChange& change) {
    if (auto s = weak.lock()) s->core().send(ControlMessage::gamepad(change));
  };
  gamepads_->sendState = [weak](int pad, const GamepadState& state) {
    auto s = weak.lock();
    if (!s || s->core().stowed()) return;
    s->core().sendDatagram(datagram::Gamepad{static_cast<std::uint8_t>(pad), state});
  };
  gamepads_->onChange = [weak](const std::vector<std::string>& names) {
    if (auto s = weak.lock()) {
      s->controllers_ = names;
      s->publish();
    }
  };
  controllers_ = gamepads_->connectedNames();

  beginActivity();
  startReader();

  auto features = offeredFeatures();
  const auto& viewport = ticker_.helloViewport();
  std::string name = core_.options().deviceName.value_or(defaultDeviceName());
  core_.send(ControlMessage::hello(
      ClientHello(protocolVersion, name, viewport, {"hevc"}, features, "linux", core_.extraDisplay())));
  std::string line = "session: hello to " + host_.displayName();
  if (core_.extraDisplay())
    line += " for its display " + std::to_string(*core_.extraDisplay()) + ", in a window of its own";
  line += ", viewport " + std::to_string(viewport.width) + "x" + std::to_string(viewport.height) + " (" +
          viewport.layout + "), features " + join(features);
  PlimLog::line(line);
  ticker_.start();
}

void PlimSession::startReader() {
  // The thread uses the session only inside posted work, which runs while the session lives.
  auto post = core_.poster();
  auto events = core_.link()->events();
  auto pipeline = picture_.pipeline();
  auto receiver = sound_.sound().receiver();
  auto heard = ticker_.heard();
  reader_ = std::thread([self = this, post, events, pipeline, receiver, heard, &stop = stopReading_] {
    while (auto event = events->next()) {
      if (stop) return;
      // Only what the host itself sends says it is alive: the link's own news (a path that
      // went quiet, the close) comes with the host silent.
      if (!event->as<LinkEvent::Path>() && !event->as<LinkEvent::Closed>()) ++*heard;
      if (auto* c = event->as<LinkEvent::Control>()) {
        std::optional<ControlMessage> message;
        try {
          message = ControlMessage::decode(c->bytes);
        } catch (const std::exception&) {
          continue;  // unknown or malformed: dropped
        }
        if (message->kind() == ControlMessage::Kind::pong) {
          // Timed on arrival: the main thread may be busy for a while (a window opening), and
          // the round trip and the host's clock are the link's, not that wait's.
          post([self, pong = message->as<ClockPong>(), at = WallClock::nowMicros()] {
            self->ticker_.takePong(pong, at);
          });
          continue;
        }
        post([self, m = std::move(*message)] { self->handle(m); });
      } else if (auto* v = event->as<LinkEvent::VideoFrame>()) {
        pipeline->submit(v->bytes);
      } else if (auto* d = event->as<LinkEvent::Datagram>()) {
        if (auto dg = Datagram::decode(d->bytes)) {
          if (auto* cursor = std::get_if<datagram::CursorPosition>(&dg->message))
            post([self, seq = dg->sequence, cp = *cursor] { self->picture_.takeCursor(seq, cp); });
        } else if (auto packet = SoundPacket::decode(d->bytes)) {
          if (packet->source == SoundPacket::Source::computer) receiver->push(*packet);
        }
      } else if (auto* p = event->as<LinkEvent::Path>()) {
        post([self, path = p->path] {
          self->path_ = path;
          PlimLog::line("session: path " + std::string(displayName(path)));
          self->publish();
        });
      } else if (auto* closed = event->as<LinkEvent::Closed>()) {
        post([self, reason = closed->reason] { self->ended(reason); });
      }
    }
  });
}

void PlimSession::ended(const std::string& reason) {
  if (core_.ended()) return;
  core_.shut();
  ticker_.stop();
  picture_.stop();
  sound_.stop();
  gamepads_->stop();
  activity_.reset();
  logEnd(reason);
  const std::string local(rawValue(LinkCloseReason::closed));
  const bool closedHere = closed_ && !hostEndedFirst_;
  const auto message = closedHere ? endMessage(std::nullopt, local) : endMessage(bye_, reason);
  const std::string passed = closedHere ? local : bye_ ? "bye" : reason;
  publish();
  if (onEnded) {
    auto callback = onEnded;  // the model may drop this session inside the call
    callback(message, passed);
  }
}

void PlimSession::logEnd(const std::string& reason) {
  if (endLogged_) return;
  endLogged_ = true;
  // This user's own end is a local close, whatever the link saw last (the host answering the
  // bye, a path that went quiet): its words, its log line, and no reconnect.
  const std::string local(rawValue(LinkCloseReason::closed));
  const bool closedHere = closed_ && !hostEndedFirst_;
  // After the host's bye the link's reason is how the connection went ("closed" when this side
  // closed it on the bye, "closed_by_peer" when the host's close came first): the bye says who.
  if (!closedHere && bye_)
    PlimLog::line("session: ended by the host (" + *bye_ + ")");
  else
    PlimLog::line("session: ended (" + (closedHere ? local : reason) + ")");
}

void PlimSession::endedByHost(const std::string& bye) {
  if (!closed_ && !bye_) bye_ = bye;
}

void PlimSession::close() {
  if (closed_) return;
  closed_ = true;
  hostEndedFirst_ = bye_.has_value();
  input_.releaseAll();
  core_.send(ControlMessage::bye("the client closed the session"));
  closeTask_ = core_.clock().after(0.15, [link = core_.link()] { link->close(); });
}

void PlimSession::setStowed(bool stowed) {
  core_.setStowed(stowed);
  beginActivity();
  publish();
}

}  // namespace vzclient
