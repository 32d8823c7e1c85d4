// The client session's tick (pings, statistics, viewport, clipboard watch),
// released input, display previews and the put-away state.
#include <algorithm>
#include <cstdio>

#include "app/client/PlimLog.h"
#include "app/client/PlimSession.h"
#include "app/client/PlimSettings.h"
#include "kit/protocol/Feature.h"

namespace vzclient {

using namespace zuzoze;

void PlimSession::startTimers() {
  timers_ = clock_.after(0.25, [this] { tick(); });
}

void PlimSession::tick() {
  const int k = ++tickCount_;
  if (k == 1 || k % 8 == 0) {
    ++pingID_;
    send(ControlMessage::ping(ClockPing{pingID_, WallClock::nowMicros()}));
  }
  if (k % 4 == 0) reportStats();
  if (pendingViewport_ && clock_.secondsSince(pendingViewport_->since) >= 0.25) {
    sentViewport_ = pendingViewport_->viewport;
    pendingViewport_.reset();
    send(ControlMessage::viewport(sentViewport_));
  }
  clipboard_.watch();
  if (!hasEnded()) timers_ = clock_.after(0.25, [this] { tick(); });
}

void PlimSession::reportStats() {
  auto s = pipeline_->takeStats();
  auto ls = link()->stats();
  auto rtt = ls.rttMs ? ls.rttMs : clockSync_.bestRTTMs();
  arriving_ = Arriving{s.fps, s.kbps};
  send(ControlMessage::stats(StatsReport{s.fps, s.kbps, s.gaps, s.decodeMs, s.frameAgeMs, rtt}));
  std::string streamPart = stream_ ? std::to_string(stream_->width) + "×" + std::to_string(stream_->height) + " @" +
                                         std::to_string(stream_->fps) + (stream_->hdr.value_or(false) ? " HDR" : "") +
                                         (stream_->chroma444.value_or(false) ? " 4:4:4" : "")
                                   : "-";
  char text[512];
  std::snprintf(text, sizeof text, "%.0f fps  %.1f Mbit/s  %s\nage %.0f ms  decode %.1f ms (%s)  rtt %.0f ms\n%s%s  %s",
                s.fps, s.kbps / 1000, std::string(displayName(ls.path)).c_str(), s.frameAgeMs.value_or(0),
                s.decodeMs.value_or(0), s.decoder.c_str(), rtt.value_or(0), streamPart.c_str(),
                PlimSettings::flag("dataSaver") ? "  data saver" : "", keyDescription().c_str());
  std::string all = text;
  if (sound_.sound().playing()) {
    auto c = sound_.sound().receiver()->counts();
    all += "\nsound " + std::to_string(c.bufferedMs) + " ms waiting, " + std::to_string(c.concealed) +
           " filled in, " + std::to_string(c.dropped) + " dropped";
  }
  statsText_ = all;
  publish();
}

void PlimSession::releaseAll() {
  sendKeys(keys_.releaseAll());
  sendKeys(swipeKeys_.releaseAll());
  swipeSteppedOnMac_ = false;
  for (auto b : heldButtons_) send(ControlMessage::mouseButton(MouseButtonEvent{b, false, 1, KeyModifiers()}));
  heldButtons_.clear();
}

void PlimSession::setPreviews(std::optional<std::int64_t> width, const std::string& user) {
  if (width) previewUsers_[user] = *width;
  else previewUsers_.erase(user);
  std::optional<std::int64_t> wanted;
  for (auto& [u, w] : previewUsers_) wanted = std::max(wanted.value_or(w), w);
  if (wanted == previewWidth_) return;
  previewWidth_ = wanted;
  sendPreviewRequest();
}

void PlimSession::sendPreviewRequest() {
  if (!hostHas(Feature::displays)) return;
  if (!previewWidth_) {
    send(ControlMessage::displayPreviews(DisplayPreviewRequest{false, std::nullopt, std::nullopt}));
    return;
  }
  send(ControlMessage::displayPreviews(DisplayPreviewRequest{
      true, std::clamp<std::int64_t>(*previewWidth_, 64, 640), PlimSettings::flag("dataSaver") ? 6000 : 1000}));
}

void PlimSession::applyStowed() {
  if (!welcome()) return;
  if (stowed()) releaseAll();
  send(ControlMessage::videoPaused(stowed()));
  setPreviews(stowed() ? std::optional<std::int64_t>(640) : std::nullopt, "stowed");
  applySound();
  if (stowed()) {
    std::string line = "session: put away; video paused";
    if (!extraDisplay())
      line += std::string(", a small picture every ") + (PlimSettings::flag("dataSaver") ? "6" : "1") + " s";
    PlimLog::line(line);
  } else {
    PlimLog::line("session: taken up again; video resumed");
  }
}

}  // namespace vzclient
