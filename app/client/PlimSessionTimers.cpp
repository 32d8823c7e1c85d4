// The client session's tick (pings, statistics, viewport, clipboard watch),
// released input, display previews, the sound decision and the put-away state.
#include <QGuiApplication>
#include <QWindow>
#include <QString>
#include <algorithm>
#include <cstdio>

#include "app/client/PlimLog.h"
#include "app/client/PlimSession.h"
#include "app/client/PlimSettings.h"
#include "kit/protocol/Feature.h"
#include "platform/Clipboard.h"

namespace vzclient {

using namespace zuzoze;

void PlimSession::startTimers() {
  timers_ = clock_->after(0.25, [this] { tick(); });
}

namespace {

bool applicationActive() {
  if (!qGuiApp) return false;
  const auto windows = QGuiApplication::topLevelWindows();
  const bool shows = std::any_of(windows.cbegin(), windows.cend(), [](const QWindow* w) { return w->isVisible(); });
  return PlimSession::userWorksHere(QGuiApplication::applicationState() == Qt::ApplicationActive, shows);
}

}  // namespace

void PlimSession::tick() {
  const int k = ++tickCount_;
  if (k == 1 || k % 8 == 0) {
    ++pingID_;
    send(ControlMessage::ping(ClockPing{pingID_, WallClock::nowMicros()}));
  }
  if (k % 4 == 0) reportStats();
  if (pendingViewport_ && clock_->secondsSince(pendingViewport_->since) >= 0.25) {
    sentViewport_ = pendingViewport_->viewport;
    pendingViewport_.reset();
    send(ControlMessage::viewport(sentViewport_));
  }
  // The clipboard goes to the host only while the user works in this application; a
  // headless client, which shows no window to work in, runs for the user who started it.
  const bool active = services_.applicationActive ? services_.applicationActive() : applicationActive();
  if (active && !stowed_ && services_.clipboard) {
    auto count = services_.clipboard->changeCount();
    if (count != pasteboardCount_) {
      pasteboardCount_ = count;
      offerPasteboard();
    }
  }
  if (!ended_) timers_ = clock_->after(0.25, [this] { tick(); });
}

void PlimSession::reportStats() {
  auto s = pipeline_->takeStats();
  auto ls = link_->stats();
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
  if (sound_->playing()) {
    auto c = sound_->receiver()->counts();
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

void PlimSession::applySound() {
  if (!welcome_) return;
  bool play = PlimSettings::sound() && hostHas(Feature::audio) && !stowed_;
  bool record = micWanted_ && hostHas(Feature::mic) && !stowed_;
  if (hostHas(Feature::audio) && audioSent_ != play) {
    audioSent_ = play;
    send(ControlMessage::audio(play));
  }
  if (record && hostHas(Feature::mic) && !micSent_) {
    micSent_ = true;
    send(ControlMessage::mic(true));
  }
  sound_->update(play, record);
  if (hostHas(Feature::mic) && !record && micSent_) {
    micSent_ = false;
    send(ControlMessage::mic(false));
  }
  soundOn_ = sound_->playing();
  micOn_ = sound_->recording();
  publish();
}

void PlimSession::applyStowed() {
  if (!welcome_) return;
  if (stowed_) releaseAll();
  send(ControlMessage::videoPaused(stowed_));
  setPreviews(stowed_ ? std::optional<std::int64_t>(640) : std::nullopt, "stowed");
  applySound();
  if (stowed_) {
    std::string line = "session: put away; video paused";
    if (!extraDisplay_)
      line += std::string(", a small picture every ") + (PlimSettings::flag("dataSaver") ? "6" : "1") + " s";
    PlimLog::line(line);
  } else {
    PlimLog::line("session: taken up again; video resumed");
  }
}

void PlimSession::offerPasteboard() {
  if (options_.noClipboard || !hostHas(Feature::clipboard) || !services_.clipboard) return;
  // Concealed or transient data (passwords) is not shared.
  for (auto& type : services_.clipboard->types())
    if (type == "org.nspasteboard.ConcealedType" || type == "org.nspasteboard.TransientType" ||
        type == "x-kde-passwordManagerHint")
      return;
  auto text = services_.clipboard->text();
  if (!text) return;
  auto content = clipboard_.localChange(*text);
  if (!content) return;
  send(ControlMessage::clipboard(*content));
  PlimLog::line("clipboard: sent " + std::to_string(QString::fromStdString(*text).size()) +
                " character(s) to the host");
}

}  // namespace vzclient
