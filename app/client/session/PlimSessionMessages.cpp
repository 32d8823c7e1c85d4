// What the client session does with each control message of the host.
#include <QByteArray>

#include "app/client/common/PlimLog.h"
#include "app/client/session/PlimSession.h"
#include "app/client/store/PlimSettings.h"
#include "kit/protocol/Feature.h"
#include "kit/protocol/ProtocolVersion.h"

namespace vzclient {

using namespace zuzoze;
using Kind = ControlMessage::Kind;

namespace {

std::optional<QImage> decodeImage(const Bytes& bytes, const char* format) {
  QImage image;
  if (!image.loadFromData(bytes.data(), static_cast<int>(bytes.size()), format)) return std::nullopt;
  return image;
}

}  // namespace

void PlimSession::handle(const ControlMessage& m) {
  switch (m.kind()) {
    case Kind::welcome: handleWelcome(m.as<HostWelcome>()); break;
    case Kind::streamChanged: picture_.takeStream(m.as<StreamDescription>()); break;
    case Kind::cursorShape: {
      const auto& c = m.as<CursorShape>();
      if (!c.png) break;
      if (auto image = decodeImage(*c.png, "PNG")) picture_.takeCursorShape(c, std::move(*image));
      break;
    }
    case Kind::wakeInfo:
      if (services_.store) services_.store->setWake(host_.id(), m.as<WakeInfo>());
      break;
    case Kind::pong: ticker_.takePong(m.as<ClockPong>(), WallClock::nowMicros()); break;
    case Kind::bye:
      bye_ = m.as<std::string>();
      publish();
      core_.link()->close();
      break;
    case Kind::displays: {
      const auto& list = m.as<DisplayList>();
      if (displays_.switches(list)) picture_.leaveDisplay();
      displays_.take(list);
      break;
    }
    case Kind::displayPreview: {
      const auto& p = m.as<DisplayPreview>();
      if (auto image = decodeImage(p.jpeg, "JPEG")) displays_.takePreview(p.id, std::move(*image));
      break;
    }
    case Kind::clipboard: clipboard_.receive(m.as<ClipboardContent>()); break;
    case Kind::virtualDisplay: displays_.takeVirtualDisplay(m.as<VirtualDisplayState>()); break;
    case Kind::windows: displays_.takeWindows(m.as<WindowList>().windows); break;
    case Kind::notice: {
      const auto& notice = m.as<HostNotice>();
      // Characters it could not type stay in a notice of their own until read; the word of an
      // older host, which does not name them, comes and goes as any notice.
      if (notice.untyped && !notice.untyped->empty()) core_.addUntyped(*notice.untyped);
      else core_.setNotice(notice.text);
      publish();
      break;
    }
    default: break;  // messages a host does not send to a client
  }
}

void PlimSession::handleWelcome(const HostWelcome& w) {
  core_.setWelcome(w);
  picture_.welcomed(w.stream);
  input_.welcomed();
  if (!core_.extraDisplay() && services_.store) services_.store->connected(host_.id(), w.platform);
  std::vector<std::string> features = w.features.value_or(std::vector<std::string>{});
  std::string list;
  for (auto& f : features) list += (list.empty() ? "" : ", ") + f;
  PlimLog::line("session: welcome from " + w.hostName + " (" + w.platform.value_or("platform not given") +
                "), input " + w.inputMode + ", features " + list);
  if (w.protocolVersion != protocolVersion)
    core_.setNotice("The host speaks protocol v" + std::to_string(w.protocolVersion) + "; this app speaks v" +
                    std::to_string(protocolVersion) + ".");
  publish();

  if (PlimSettings::flag("dataSaver") && core_.hostHas(Feature::dataSaver)) core_.send(ControlMessage::dataSaver(true));
  auto fps = core_.options().frameRate.value_or(PlimSettings::frameRate());
  if (fps != 60 && core_.hostHas(Feature::frameRate)) core_.send(ControlMessage::frameRate(fps));
  if ((PlimSettings::flag("hdr") || core_.options().hdr) && core_.hostHas(Feature::hdr))
    core_.send(ControlMessage::hdr(true));
  bool fullColour = PlimSettings::fullColour();
  if ((fullColour || core_.options().chroma444) && core_.hostHas(Feature::chroma444))
    core_.send(ControlMessage::chroma444(true));
  auto q = PlimSettings::quality();
  if (!q.isAutomatic() && core_.hostHas(Feature::quality)) core_.send(ControlMessage::quality(q));
  if (displays_.virtualDisplayWanted() && core_.hostHas(Feature::virtualDisplay))
    core_.send(ControlMessage::virtualDisplay(VirtualDisplayState{true, std::nullopt}));

  if (!core_.extraDisplay()) gamepads_->start(core_.hostHas(Feature::gamepad));
  sound_.apply();
  displays_.sendPreviewRequest();
  if (core_.stowed()) applyStowed();
}

}  // namespace vzclient
