#include "app/client/PlimSession.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <thread>

#include <unistd.h>

#include "app/client/PlimLog.h"
#include "kit/link/LinkCloseReason.h"
#include "kit/media/HEVCFormat.h"
#include "kit/media/SoundPacket.h"
#include "kit/protocol/Feature.h"
#include "kit/protocol/ProtocolVersion.h"
#include "platform/PictureImage.h"
#include "platform/SessionControl.h"
#include "platform/VideoDecoder.h"

namespace vzclient {

using namespace zuzoze;

namespace {

// Runs `work` on the main thread if the session still exists then.
template <class Work>
void onMain(const std::weak_ptr<PlimSession>& weak, Work work) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [weak, work = std::move(work)]() mutable {
        if (auto s = weak.lock()) work(*s);
      },
      Qt::QueuedConnection);
}

std::shared_ptr<VideoDecoderFactory> platformDecoders() {
  static std::shared_ptr<VideoDecoderFactory> factory = platform::makeHevcDecoderFactory();
  return factory;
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
      services_(std::move(services)),
      core_(std::move(link), std::move(options), services_.clock, extraDisplay, stowed, [this] { publish(); }),
      clock_(core_.clock()),
      clipboard_(core_, services_.clipboard, services_.applicationActive),
      sound_(core_, services_.makeSound ? services_.makeSound() : nullptr),
      keyMapping_(core_.options().keyMapping.value_or(host_.keyMapping.value_or(KeyMapping::position))),
      keys_(clientIsAppleHere, std::nullopt, false, keyMapping_),
      sentViewport_(std::move(viewport)) {
  if (!services_.decoders) services_.decoders = platformDecoders();
  if (!services_.sink) {
    displayLayer_ = std::make_shared<DisplayLayer>(services_.decoders);
    services_.sink = displayLayer_;
  }
  VideoPipeline::Options po;
  po.decoders = services_.decoders;
  po.sink = services_.sink;
  po.monotonic = [] { return std::chrono::steady_clock::now(); };
  po.wallClock = [] { return WallClock::nowMicros(); };
  po.log = [](VideoPipeline::LogLevel, const std::string& line) { PlimLog::line(line); };
  pipeline_ = std::make_shared<VideoPipeline>(std::move(po));
  gamepads_ = std::make_unique<PlimGamepads>(services_.gamepads, core_.sharedClock());
  virtualDisplayWanted_ = !core_.extraDisplay() && (core_.options().virtualDisplay || host_.virtualDisplay.value_or(false));
}

PlimSession::~PlimSession() {
  // The link's reader thread ends with the link's event stream.
  link()->close();
}

std::vector<std::string> PlimSession::offeredFeatures() const {
  const bool fullChroma = HEVCFormat::decodesFullChroma(*services_.decoders);
  std::vector<std::string> out;
  if (extraDisplay()) {
    for (auto f : Feature::forExtraDisplays)
      if (f != Feature::chroma444 || fullChroma) out.emplace_back(f);
    return out;
  }
  for (auto f : {Feature::displays, Feature::hostKeys, Feature::mouse, Feature::dataSaver, Feature::region,
                 Feature::audio, Feature::mic, Feature::gamepad, Feature::virtualDisplay, Feature::frameRate,
                 Feature::hdr, Feature::quality, Feature::extraDisplays, Feature::windowList})
    out.emplace_back(f);
  if (!options().noClipboard) out.emplace_back(Feature::clipboard);
  if (fullChroma) out.emplace_back(Feature::chroma444);
  return out;
}

void PlimSession::setNotice(std::optional<std::string> notice) {
  core_.setNotice(std::move(notice));
  publish();
}

void PlimSession::sendKeys(const std::vector<KeyOut>& keys) {
  for (auto& k : keys) send(ControlMessage::key(KeyEvent{k.usage, k.down, k.modifiers}));
}

void PlimSession::beginActivity() {
  activity_.reset();
  if (!services_.holdsWakeLock || stowed()) return;  // put away, the machine may sleep
  std::string status;
  activity_ = platform::PowerInhibit::take(platform::PowerInhibit::Kind::display, "Kuv Plim session", &status);
}

void PlimSession::start() {
  if (core_.started()) return;
  std::weak_ptr<PlimSession> weak = weak_from_this();
  core_.open(weak);

  pipeline_->onKeyframeNeeded = [weak] { onMain(weak, [](PlimSession& s) { s.send(ControlMessage::requestKeyframe()); }); };
  pipeline_->onKeyframeDisplayed = [weak] {
    onMain(weak, [](PlimSession& s) {
      s.lastKeyframeShown_ = s.clock_.now();
      s.applyPendingRegion(true);
    });
  };
  pipeline_->onDisplayed = [weak](int width, int height, std::uint32_t, double) {
    onMain(weak, [width, height](PlimSession& s) {
      std::pair<double, double> size{width, height};
      if (s.videoSize_ == size) return;
      s.videoSize_ = size;
      s.publish();
    });
  };
  if (options().snapshotFrame) {
    auto path = *options().snapshotFrame;
    auto count = std::make_shared<std::atomic<int>>(0);
    // Runs on the decode thread; only the 30th picture is written.
    pipeline_->onImage = [path, count](const std::shared_ptr<const DecodedPicture>& picture) {
      if (++*count != 30) return;
      auto rgba = platform::pictureToRGBA(*picture);
      bool ok = false;
      if (!rgba.empty()) {
        QImage image(rgba.data(), picture->width, picture->height, picture->width * 4, QImage::Format_RGBA8888);
        ok = image.save(QString::fromStdString(path), "PNG");
      }
      PlimLog::line("snapshot: picture 30 (" + std::to_string(picture->width) + "x" + std::to_string(picture->height) +
                    " " + pictureFormatName(picture->format) + ", transfer -) " +
                    (ok ? "written to " + path : std::string("could not be written")));
    };
  }

  sound_.start();

  gamepads_->announce = [weak](const GamepadChange& change) {
    if (auto s = weak.lock()) s->send(ControlMessage::gamepad(change));
  };
  gamepads_->sendState = [weak](int pad, const GamepadState& state) {
    auto s = weak.lock();
    if (!s || s->stowed()) return;
    s->sendDatagram(datagram::Gamepad{static_cast<std::uint8_t>(pad), state});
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
  std::string name = options().deviceName.value_or(defaultDeviceName());
  send(ControlMessage::hello(
      ClientHello(protocolVersion, name, sentViewport_, {"hevc"}, features, "linux", extraDisplay())));
  std::string line = "session: hello to " + host_.displayName();
  if (extraDisplay()) line += " for its display " + std::to_string(*extraDisplay()) + ", in a window of its own";
  line += ", viewport " + std::to_string(sentViewport_.width) + "x" + std::to_string(sentViewport_.height) + " (" +
          sentViewport_.layout + "), features " + join(features);
  PlimLog::line(line);
  startTimers();
}

void PlimSession::startReader() {
  std::weak_ptr<PlimSession> weak = weak_from_this();
  auto events = link()->events();
  auto pipeline = pipeline_;
  auto receiver = sound_.sound().receiver();
  std::thread([weak, events, pipeline, receiver] {
    while (auto event = events->next()) {
      if (auto* c = event->as<LinkEvent::Control>()) {
        std::optional<ControlMessage> message;
        try {
          message = ControlMessage::decode(c->bytes);
        } catch (const std::exception&) {
          continue;  // unknown or malformed: dropped
        }
        onMain(weak, [m = std::move(*message)](PlimSession& s) { s.handle(m); });
      } else if (auto* v = event->as<LinkEvent::VideoFrame>()) {
        pipeline->submit(v->bytes);
      } else if (auto* d = event->as<LinkEvent::Datagram>()) {
        if (auto dg = Datagram::decode(d->bytes)) {
          if (auto* cursor = std::get_if<datagram::CursorPosition>(&dg->message))
            onMain(weak, [seq = dg->sequence, cp = *cursor](PlimSession& s) { s.takeCursor(seq, cp); });
        } else if (auto packet = SoundPacket::decode(d->bytes)) {
          if (packet->source == SoundPacket::Source::computer) receiver->push(*packet);
        }
      } else if (auto* p = event->as<LinkEvent::Path>()) {
        onMain(weak, [path = p->path](PlimSession& s) {
          s.path_ = path;
          PlimLog::line("session: path " + std::string(displayName(path)));
          s.publish();
        });
      } else if (auto* closed = event->as<LinkEvent::Closed>()) {
        onMain(weak, [reason = closed->reason](PlimSession& s) { s.ended(reason); });
      }
    }
  }).detach();
}

void PlimSession::takeCursor(std::uint16_t sequence, const datagram::CursorPosition& cursor) {
  if (lastCursorSequence_ && !Datagram::isNewer(sequence, *lastCursorSequence_)) return;
  lastCursorSequence_ = sequence;
  hostCursor_ = HostCursor{cursor.point, cursor.visible, cursor.shapeID, cursor.inPicture};
  if (captureFollows_) {
    Point p{cursor.point.x / 65535.0, cursor.point.y / 65535.0};
    if (zoom_.magnified()) setZoom(zoom_.carried(lastHostCursor_.value_or(p), p, 0.04));
    lastHostCursor_ = p;
  }
  publish();
}

void PlimSession::ended(const std::string& reason) {
  if (hasEnded()) return;
  core_.shut();
  timers_.reset();
  pipeline_->reset();
  sound_.stop();
  gamepads_->stop();
  activity_.reset();
  auto message = endMessage(bye_, reason);
  PlimLog::line("session: ended (" + reason + ")");
  publish();
  if (onEnded) {
    auto callback = onEnded;  // the model may drop this session inside the call
    callback(message, bye_ ? "bye" : reason);
  }
}

void PlimSession::close() {
  if (closed_) return;
  closed_ = true;
  releaseAll();
  send(ControlMessage::bye("the client closed the session"));
  closeTask_ = clock_.after(0.15, [link = link()] { link->close(); });
}

void PlimSession::setStowed(bool stowed) {
  core_.setStowed(stowed);
  beginActivity();
  publish();
}

}  // namespace vzclient
