// What the client sends: the receive loop, control messages and datagrams to their handlers.
#include <algorithm>

#include "app/host/common/HostLog.h"
#include "app/host/services/HostWindows.h"
#include "app/host/common/MainActor.h"
#include "app/host/session/StreamingSession.h"
#include "kit/input/PenDatagram.h"
#include "kit/media/SoundPacket.h"
#include "kit/protocol/Feature.h"

namespace vzhost {

using namespace zuzoze;

bool StreamingSession::negotiated(std::string_view feature) const {
  std::lock_guard g(lock_);
  return features_.count(std::string(feature)) != 0;
}

void StreamingSession::receiveLoop() {
  const auto events = link_->events();
  while (auto event = events->next()) {
    if (auto* c = event->as<LinkEvent::Control>()) {
      std::optional<ControlMessage> message;
      try {
        message = ControlMessage::decode(c->bytes);
      } catch (const std::exception& e) {
        logBadInput(std::string("session: bad control message: ") + e.what());
        continue;
      }
      try {
        if (changesStream(message->kind()))
          sequence_.run([&] { handle(*message); });
        else
          handle(*message);
      } catch (const std::exception& e) {
        // A handler reports its own failures; anything else must not end the session.
        logBadInput(std::string("session: ") + std::string(message->typeName()) + " failed: " + e.what());
      }
    } else if (auto* d = event->as<LinkEvent::Datagram>()) {
      handleDatagramBytes(d->bytes);
    } else if (auto* p = event->as<LinkEvent::Path>()) {
      hostLog("session: path " + std::string(displayName(p->path)));
    } else if (auto* closed = event->as<LinkEvent::Closed>()) {
      hostLog("session: closed (" + closed->reason + ")");
    }
    // A host receives no video.
  }
  reportWithheld(true);
  finish();
}

void StreamingSession::logBadInput(const std::string& line) {
  bool admitted;
  {
    std::lock_guard g(lock_);
    admitted = badInputLines_.admit(now());
  }
  if (admitted) hostLog(line);
}

void StreamingSession::reportWithheld(bool all) {
  long withheld;
  {
    std::lock_guard g(lock_);
    withheld = badInputLines_.takeWithheld(now(), all);
  }
  if (withheld > 0)
    hostLog("session: " + std::to_string(withheld) + " more lines about bad input from the client were not logged");
}

void StreamingSession::handleDatagramBytes(const Bytes& bytes) {
  if (auto pen = PenDatagram::decode(bytes)) {
    return input_.handle(hostinput::PenDatagram{*pen});
  }
  if (auto datagram = Datagram::decode(bytes)) return handle(*datagram);
  auto packet = SoundPacket::decode(bytes);
  if (!packet || packet->source != SoundPacket::Source::microphone) return;
  services_.receiveMicrophone(*packet);
}

void StreamingSession::handle(const Datagram& datagram) {
  using namespace zuzoze::datagram;
  const auto& m = datagram.message;
  if (auto* r = std::get_if<PointerRelative>(&m)) {
    input_.handle(hostinput::Move{r->dx, r->dy});
  } else if (auto* a = std::get_if<PointerAbsolute>(&m)) {
    {
      std::lock_guard g(lock_);
      if (lastAbsoluteSequence_ && !Datagram::isNewer(datagram.sequence, *lastAbsoluteSequence_)) return;
      lastAbsoluteSequence_ = datagram.sequence;
    }
    input_.handle(hostinput::MoveTo{a->point});
  } else if (auto* s = std::get_if<Scroll>(&m)) {
    input_.handle(hostinput::Scroll{s->dx, s->dy, s->phase, s->momentum});
  } else if (auto* z = std::get_if<Zoom>(&m)) {
    input_.handle(hostinput::Gesture{GestureEvent{GestureEvent::Kind::zoom, z->magnification, z->phase}});
  } else if (auto* w = std::get_if<Wheel>(&m)) {
    input_.handle(hostinput::Wheel{w->dx, w->dy});
  } else if (auto* mm = std::get_if<MouseMotion>(&m)) {
    input_.handle(hostinput::MouseMotion{mm->dx, mm->dy});
  }
  // Gamepad, pen samples and cursor positions are not taken from a client.
}

bool StreamingSession::changesStream(ControlMessage::Kind kind) {
  using K = ControlMessage::Kind;
  switch (kind) {
    case K::hello:
    case K::viewport:
    case K::videoPaused:
    case K::selectDisplay:
    case K::dataSaver:
    case K::region:
    case K::virtualDisplay:
    case K::frameRate:
    case K::hdr:
    case K::quality:
    case K::chroma444:
    case K::selectWindow:
      return true;
    default:
      return false;
  }
}

void StreamingSession::handle(const ControlMessage& message) {
  using K = ControlMessage::Kind;
  auto unexpected = [&] { logBadInput("session: unexpected " + std::string(message.typeName()) + " from client"); };
  auto gated = [&](std::string_view feature) { return negotiated(feature); };
  switch (message.kind()) {
    case K::hello:
      return handleHello(message.as<ClientHello>());
    case K::viewport: {
      const auto& v = message.as<Viewport>();
      hostLog("session: viewport " + std::to_string(v.width) + "x" + std::to_string(v.height) + " px (" + v.layout +
              ")");
      bool wanted;
      {
        std::lock_guard g(lock_);
        wanted = settings_.virtualWanted;
      }
      return wanted ? restartForVirtualDisplay(v) : configure(v, true);
    }
    case K::videoPaused:
      return setVideoPaused(message.as<bool>());
    case K::mouseButton:
      return input_.handle(hostinput::Button{message.as<MouseButtonEvent>()});
    case K::key: {
      const auto& key = message.as<KeyEvent>();
      if (options_.testDisplays >= 1 && key.down && key.usage == 43 && key.modifiers.contains(KeyModifiers::command)) {
        const auto displays = listDisplays();
        MainActor::call([&displays] { TestWindows::next(displays); });
      }
      return input_.handle(hostinput::Key{key});
    }
    case K::text:
      return input_.handle(hostinput::Text{message.as<std::string>()});
    case K::gesture:
      return input_.handle(hostinput::Gesture{message.as<GestureEvent>()});
    case K::stats: {
      std::lock_guard g(lock_);
      clientStats_ = message.as<StatsReport>();
      return;
    }
    case K::ping: {
      const auto& ping = message.as<ClockPing>();
      return send(ControlMessage::pong(ClockPong{ping.id, ping.clientTime, env_.wallMicros()}));
    }
    case K::bye:
      hostLog("session: client said bye (" + message.as<std::string>() + ")");
      return link_->close();
    case K::selectDisplay:
      if (gated(Feature::displays)) follower_.switchDisplay(message.as<std::uint32_t>(), true, false);
      return;
    case K::displayPreviews:
      if (gated(Feature::displays)) services_.setPreviews(message.as<DisplayPreviewRequest>());
      return;
    case K::dataSaver:
      if (gated(Feature::dataSaver)) setDataSaver(message.as<bool>());
      return;
    case K::region:
      if (gated(Feature::region)) setRegion(message.as<StreamRegion>());
      return;
    case K::audio:
      if (gated(Feature::audio)) {
        bool saver;
        {
          std::lock_guard g(lock_);
          saver = settings_.dataSaver;
        }
        services_.setSound(message.as<bool>(), saver);
      }
      return;
    case K::mic:
      if (gated(Feature::mic)) services_.setMicrophone(message.as<bool>());
      return;
    case K::clipboard:
      if (gated(Feature::clipboard)) services_.receiveClipboard(message.as<ClipboardContent>());
      return;
    case K::pen:
      return input_.handle(hostinput::Pen{message.as<PenState>()});
    case K::virtualDisplay:
      if (gated(Feature::virtualDisplay)) setVirtualDisplay(message.as<VirtualDisplayState>().enabled);
      return;
    case K::frameRate: {
      if (!gated(Feature::frameRate)) return;
      const int fps = static_cast<int>(std::clamp<std::int64_t>(message.as<std::int64_t>(), 1, 120));
      return restartStream("frame rate " + std::to_string(fps) + " fps",
                           [this, fps] { return settings_.setFrameRate(fps); });
    }
    case K::hdr: {
      if (!gated(Feature::hdr)) return;
      const bool on = message.as<bool>();
      // The wish is kept for a source that can be HDR; the stream restarts only for one.
      const auto source = video_.source();
      const bool capable = source && source->canBeHdr();
      return restartStream(std::string("HDR ") + (on ? "on" : "off"),
                           [this, on, capable] { return settings_.setHdr(on, capable); });
    }
    case K::quality:
      if (gated(Feature::quality)) setQuality(message.as<StreamQuality>().normalized());
      return;
    case K::chroma444: {
      if (!gated(Feature::chroma444)) return;
      const bool on = message.as<bool>();
      return restartStream(std::string("4:4:4 ") + (on ? "on" : "off"),
                           [this, on] { return settings_.setFullChroma(on); });
    }
    case K::selectWindow:
      if (gated(Feature::windowList)) services_.selectWindow(message.as<std::uint64_t>());
      return;
    case K::previewWindow:
      if (gated(Feature::windowPreviews)) services_.previewWindow(message.as<WindowPreviewRequest>());
      return;
    case K::windowAction:
      if (gated(Feature::windowActions)) services_.actOnWindow(message.as<WindowAction>());
      return;
    case K::requestKeyframe: {
      hostLog("session: keyframe requested");
      return video_.requestKeyframe();
    }
    case K::listWindows:
      if (gated(Feature::windowList)) services_.sendWindows();
      return;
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
      return unexpected();
  }
}

}  // namespace vzhost
