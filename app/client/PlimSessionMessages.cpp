// What the client session does with each control message of the host.
#include <QByteArray>
#include <cstdio>

#include "app/client/PlimLog.h"
#include "app/client/PlimSession.h"
#include "app/client/PlimSettings.h"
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

std::string streamText(const StreamDescription& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + " @" + std::to_string(s.fps) +
         (s.hdr.value_or(false) ? " HDR" : "") + (s.chroma444.value_or(false) ? " 4:4:4" : "");
}

}  // namespace

void PlimSession::handle(const ControlMessage& m) {
  switch (m.kind()) {
    case Kind::welcome: handleWelcome(m.as<HostWelcome>()); break;
    case Kind::streamChanged: handleStream(m.as<StreamDescription>()); break;
    case Kind::cursorShape: {
      const auto& c = m.as<CursorShape>();
      if (!c.png) break;
      if (auto image = decodeImage(*c.png, "PNG")) {
        cursors_[c.id] = CursorImage{*image, c};
        publish();
      }
      break;
    }
    case Kind::wakeInfo:
      if (services_.store) services_.store->setWake(host_.id(), m.as<WakeInfo>());
      break;
    case Kind::pong:
      clockSync_.add(m.as<ClockPong>(), WallClock::nowMicros());
      if (auto offset = clockSync_.offset()) pipeline_->setClockOffset(*offset);
      break;
    case Kind::bye:
      bye_ = m.as<std::string>();
      publish();
      link()->close();
      break;
    case Kind::displays: handleDisplays(m.as<DisplayList>()); break;
    case Kind::displayPreview: {
      const auto& p = m.as<DisplayPreview>();
      if (auto image = decodeImage(p.jpeg, "JPEG")) {
        previews_[p.id] = *image;
        publish();
      }
      break;
    }
    case Kind::clipboard: clipboard_.receive(m.as<ClipboardContent>()); break;
    case Kind::virtualDisplay: handleVirtualDisplay(m.as<VirtualDisplayState>()); break;
    case Kind::windows:
      windows_ = m.as<WindowList>().windows;
      publish();
      break;
    default: break;  // messages a host does not send to a client
  }
}

void PlimSession::handleWelcome(const HostWelcome& w) {
  core_.setWelcome(w);
  stream_ = w.stream;
  shownRegion_ = w.stream.region;
  keys_ = makeTranslator();
  // Swipes and typed keys reach the host alike: the translator's rule decides both.
  swipeKeys_ = WindowsSwipeKeys(keys_.hostSwaps());
  if (!extraDisplay() && services_.store) services_.store->connected(host_.id(), w.platform);
  std::vector<std::string> features = w.features.value_or(std::vector<std::string>{});
  std::string list;
  for (auto& f : features) list += (list.empty() ? "" : ", ") + f;
  PlimLog::line("session: welcome from " + w.hostName + " (" + w.platform.value_or("platform not given") +
                "), input " + w.inputMode + ", features " + list);
  if (w.protocolVersion != protocolVersion)
    core_.setNotice("The host speaks protocol v" + std::to_string(w.protocolVersion) + "; this app speaks v" +
              std::to_string(protocolVersion) + ".");
  publish();

  if (PlimSettings::flag("dataSaver") && hostHas(Feature::dataSaver)) send(ControlMessage::dataSaver(true));
  auto fps = options().frameRate.value_or(PlimSettings::frameRate());
  if (fps != 60 && hostHas(Feature::frameRate)) send(ControlMessage::frameRate(fps));
  if ((PlimSettings::flag("hdr") || options().hdr) && hostHas(Feature::hdr)) send(ControlMessage::hdr(true));
  bool fullColour = PlimSettings::fullColour();
  if ((fullColour || options().chroma444) && hostHas(Feature::chroma444)) send(ControlMessage::chroma444(true));
  auto q = PlimSettings::quality();
  if (!q.isAutomatic() && hostHas(Feature::quality)) send(ControlMessage::quality(q));
  if (virtualDisplayWanted_ && hostHas(Feature::virtualDisplay))
    send(ControlMessage::virtualDisplay(VirtualDisplayState{true, std::nullopt}));

  if (!extraDisplay()) gamepads_->start(hostHas(Feature::gamepad));
  applySound();
  sendPreviewRequest();
  if (stowed()) applyStowed();
}

void PlimSession::handleStream(const StreamDescription& s) {
  const bool hadRegion = stream_ && stream_->region;
  const StreamRegion old = hadRegion ? *stream_->region : StreamRegion::whole;
  stream_ = s;
  lastCursorSequence_.reset();
  std::string line = "session: stream " + streamText(s) + ", " + std::to_string(s.bitrate / 1000) + " kbps";
  if (s.region) {
    char region[96];
    std::snprintf(region, sizeof region, ", region %.3f,%.3f %.3f×%.3f", s.region->x, s.region->y, s.region->width,
                  s.region->height);
    line += region;
  }
  PlimLog::line(line);
  publish();
  if (hadRegion == s.region.has_value() && (!hadRegion || old == *s.region)) return;
  if (lastKeyframeShown_ && clock_.secondsSince(*lastKeyframeShown_) < 0.25) {
    shownRegion_ = s.region;
    publish();
    return;
  }
  regionPending_ = RegionPending{s.region, clock_.now()};
  regionPendingTask_ = clock_.after(0.35, [this] { applyPendingRegion(false); });
}

void PlimSession::handleDisplays(const DisplayList& d) {
  if (displays_ && displays_->current != d.current) {
    regionRequested_.reset();
    setZoom(ViewZoom(1, 0, 0));
    ++displayChanges_;
  }
  displays_ = d;
  std::erase_if(previews_, [&](const auto& entry) {
    for (auto& info : d.displays)
      if (info.id == entry.first) return false;
    return true;
  });
  publish();
}

void PlimSession::handleVirtualDisplay(const VirtualDisplayState& v) {
  virtualDisplayOn_ = v.enabled;
  PlimLog::line(std::string("session: the host's display for this computer is ") + (v.enabled ? "on" : "off") +
                (v.reason ? " (" + *v.reason + ")" : ""));
  if (virtualDisplayWanted_ && !v.enabled) core_.setNotice(v.reason.value_or("The host made no display for this computer."));
  publish();
}

}  // namespace vzclient
