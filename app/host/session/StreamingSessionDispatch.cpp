// What the client sends: the receive loop, control messages and datagrams to their handlers.
#include <algorithm>

#include "app/host/common/HostLog.h"
#include "app/host/session/StreamingSession.h"
#include "kit/input/PenDatagram.h"
#include "kit/media/SoundPacket.h"

namespace vzhost {

using namespace zuzoze;

void StreamingSession::receiveLoop() {
  const auto events = link_->events();
  while (auto event = events->next()) {
    if (auto* c = event->as<LinkEvent::Control>()) {
      std::optional<ControlMessage> message;
      try {
        message = ControlMessage::decode(c->bytes);
      } catch (const std::exception& e) {
        stats_.logBadInput(std::string("session: bad control message: ") + e.what());
        continue;
      }
      const auto route = SessionFeatures::routeOf(message->kind());
      if (!route.feature.empty() && !features_.has(route.feature)) continue;
      if (!route.changesStream) {
        handleReporting(*message);
      } else if (route.awaited || changesWaiting_ >= kChangesWaiting) {
        // The hello, or a client that asks faster than the stream changes: waited for, which
        // keeps what waits bounded.
        sequence_.run([&] { handleReporting(*message); });
      } else {
        // Behind the changes asked before it, not waited for: pings, input and the bye go on.
        ++changesWaiting_;
        sequence_.post([this, message = std::move(*message)] {
          --changesWaiting_;
          handleReporting(message);
        });
      }
    } else if (auto* d = event->as<LinkEvent::Datagram>()) {
      handleDatagramBytes(d->bytes);
    } else if (auto* p = event->as<LinkEvent::Path>()) {
      hostLog("session: path " + std::string(displayName(p->path)));
    } else if (auto* closed = event->as<LinkEvent::Closed>()) {
      // The link's reason says only how the connection went (a close here after the client's
      // bye, the client's close after this host's); the bye says who ended it.
      std::optional<std::string> host, client;
      {
        std::lock_guard g(lock_);
        host = hostBye_;
        client = clientBye_;
      }
      if (host)
        hostLog("session: closed by this host (" + *host + ")");
      else if (client)
        hostLog("session: closed by the client (" + *client + ")");
      else
        hostLog("session: closed (" + closed->reason + ")");
    }
    // A host receives no video.
  }
  stats_.reportWithheld(true);
  finish();
}

void StreamingSession::handleReporting(const ControlMessage& message) {
  try {
    handle(message);
  } catch (const std::exception& e) {
    // A handler reports its own failures; anything else must not end the session.
    stats_.logBadInput(std::string("session: ") + std::string(message.typeName()) + " failed: " + e.what());
  }
}

void StreamingSession::handleDatagramBytes(const Bytes& bytes) {
  if (auto pen = PenDatagram::decode(bytes)) {
    return input_.handle(hostinput::PenDatagram{*pen});
  }
  if (auto datagram = Datagram::decode(bytes)) return input_.handle(*datagram);
  auto packet = SoundPacket::decode(bytes);
  if (!packet || packet->source != SoundPacket::Source::microphone) return;
  services_.receiveMicrophone(*packet);
}

void StreamingSession::handle(const ControlMessage& message) {
  using K = ControlMessage::Kind;
  auto unexpected = [&] { stats_.logBadInput("session: unexpected " + std::string(message.typeName()) + " from client"); };
  switch (message.kind()) {
    case K::hello:
      return handleHello(message.as<ClientHello>());
    case K::viewport: {
      const auto& v = message.as<Viewport>();
      hostLog("session: viewport " + std::to_string(v.width) + "x" + std::to_string(v.height) + " px (" + v.layout +
              ")");
      return stream_.setViewport(v);
    }
    case K::videoPaused:
      return stream_.setVideoPaused(message.as<bool>());
    case K::mouseButton:
      return input_.handle(hostinput::Button{message.as<MouseButtonEvent>()});
    case K::key:
      return input_.handle(hostinput::Key{message.as<KeyEvent>()});
    case K::text:
      return input_.handle(hostinput::Text{message.as<std::string>()});
    case K::gesture:
      return input_.handle(hostinput::Gesture{message.as<GestureEvent>()});
    case K::stats:
      return stats_.setClientReport(message.as<StatsReport>());
    case K::ping: {
      const auto& ping = message.as<ClockPing>();
      return send(ControlMessage::pong(ClockPong{ping.id, ping.clientTime, env_.clock->wallMicros()}));
    }
    case K::bye: {
      // A bye that answers this host's own is no end of the client's.
      bool answer;
      {
        std::lock_guard g(lock_);
        answer = hostBye_.has_value();
        if (!answer && !clientBye_) clientBye_ = message.as<std::string>();
      }
      if (!answer) hostLog("session: client said bye (" + message.as<std::string>() + ")");
      return link_->close();
    }
    case K::selectDisplay:
      return follower_.switchDisplay(message.as<std::uint32_t>(), true, false);
    case K::displayPreviews:
      return services_.setPreviews(message.as<DisplayPreviewRequest>());
    case K::dataSaver:
      return stream_.setDataSaver(message.as<bool>());
    case K::region:
      return stream_.setRegion(message.as<StreamRegion>());
    case K::audio:
      return services_.setSound(message.as<bool>());
    case K::mic:
      return services_.setMicrophone(message.as<bool>());
    case K::clipboard:
      return input_.post([this, content = message.as<ClipboardContent>()] { services_.receiveClipboard(content); });
    case K::pen:
      return input_.handle(hostinput::Pen{message.as<PenState>()});
    case K::virtualDisplay:
      return stream_.setVirtualDisplay(message.as<VirtualDisplayState>().enabled);
    case K::frameRate:
      return stream_.setFrameRate(static_cast<int>(std::clamp<std::int64_t>(message.as<std::int64_t>(), 1, 120)));
    case K::hdr:
      return stream_.setHdr(message.as<bool>());
    case K::quality:
      return stream_.setQuality(message.as<StreamQuality>().normalized());
    case K::chroma444:
      return stream_.setFullChroma(message.as<bool>());
    case K::selectWindow:
      return services_.selectWindow(message.as<std::uint64_t>());
    case K::previewWindow:
      return services_.previewWindow(message.as<WindowPreviewRequest>());
    case K::windowAction:
      return services_.actOnWindow(message.as<WindowAction>());
    case K::requestKeyframe: {
      hostLog("session: keyframe requested");
      return video_.requestKeyframe();
    }
    case K::listWindows:
      return services_.listWindows();
    case K::welcome:
    case K::streamChanged:
    case K::cursorShape:
    case K::textFocus:
    case K::wakeInfo:
    case K::pong:
    case K::displays:
    case K::displayPreview:
    case K::gamepad:
    case K::windows:
    case K::windowPreview:
    case K::notice:
      return unexpected();
  }
}

}  // namespace vzhost
