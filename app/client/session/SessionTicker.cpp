#include "app/client/session/SessionTicker.h"

#include <cstdio>

#include "app/client/common/PlimLog.h"
#include "app/client/store/PlimSettings.h"
#include "base/ThreadRole.h"
#include "kit/protocol/StreamQuality.h"

namespace vzclient {

using namespace zuzoze;

SessionTicker::SessionTicker(SessionCore& core, SessionPicture& picture, SessionSound& sound,
                             SessionClipboard& clipboard, const SessionInput& input, Viewport viewport,
                             bool logsStats)
    : core_(core),
      picture_(picture),
      sound_(sound),
      clipboard_(clipboard),
      input_(input),
      sentViewport_(std::move(viewport)),
      logsStats_(logsStats) {}

void SessionTicker::start() {
  VZ_MAIN_THREAD();
  timer_ = core_.clock().after(0.25, [this] { tick(); });
}

void SessionTicker::tick() {
  const int k = ++ticks_;
  if (k == 1 || k % 8 == 0) ping();
  watchHost();
  if (k % 4 == 0) reportStats();
  if (pendingViewport_ && core_.clock().secondsSince(pendingViewport_->since) >= 0.25) {
    sentViewport_ = pendingViewport_->viewport;
    pendingViewport_.reset();
    core_.send(ControlMessage::viewport(sentViewport_));
  }
  clipboard_.watch();
  if (!core_.ended()) timer_ = core_.clock().after(0.25, [this] { tick(); });
}

void SessionTicker::ping() {
  ++pingID_;
  lastPing_ = core_.clock().now();
  core_.send(ControlMessage::ping(ClockPing{pingID_, WallClock::nowMicros()}));
}

// A host with nothing to show sends nothing: a quiet one is pinged, and a live one answers
// within its round trip, well before the limit.
void SessionTicker::watchHost() {
  auto& clock = core_.clock();
  const auto heard = heard_->load();
  if (heard != heardSeen_ || !lastHeard_) {
    heardSeen_ = heard;
    lastHeard_ = clock.now();
  }
  if (!core_.welcome()) return;
  const double quiet = clock.secondsSince(*lastHeard_);
  if (quiet >= quietPing && (!lastPing_ || clock.secondsSince(*lastPing_) >= quietPing)) ping();
  const bool problem = quiet >= quietLimit;
  if (problem == connectionProblem_) return;
  connectionProblem_ = problem;
  PlimLog::line(problem ? "session: connection problem, nothing from the host for " +
                              std::to_string(int(quiet * 1000)) + " ms"
                        : "session: the host is heard again");
  core_.publish();
}

void SessionTicker::takePong(const ClockPong& pong, std::int64_t receivedAt) {
  VZ_MAIN_THREAD();
  clockSync_.add(pong, receivedAt);
  if (auto offset = clockSync_.offset()) picture_.pipeline()->setClockOffset(*offset);
}

void SessionTicker::setViewport(const Viewport& viewport) {
  VZ_MAIN_THREAD();
  if (viewport.width < 64 || viewport.height < 64) return;
  if (viewport == sentViewport_) {
    pendingViewport_.reset();
    return;
  }
  if (pendingViewport_ && pendingViewport_->viewport == viewport) return;
  pendingViewport_ = PendingViewport{viewport, core_.clock().now()};
}

const Viewport& SessionTicker::helloViewport() {
  VZ_MAIN_THREAD();
  if (pendingViewport_) sentViewport_ = std::exchange(pendingViewport_, std::nullopt)->viewport;
  return sentViewport_;
}

void SessionTicker::reportStats() {
  auto s = picture_.pipeline()->takeStats();
  auto ls = core_.link()->stats();
  auto rtt = ls.rttMs ? ls.rttMs : clockSync_.bestRTTMs();
  arriving_ = Arriving{s.fps, s.kbps};
  core_.send(ControlMessage::stats(StatsReport{s.fps, s.kbps, s.gaps, s.decodeMs, s.frameAgeMs, rtt}));
  const auto& stream = picture_.stream();
  std::string streamPart = stream ? std::to_string(stream->width) + "×" + std::to_string(stream->height) + " @" +
                                        std::to_string(stream->fps) + (stream->hdr.value_or(false) ? " HDR" : "") +
                                        (stream->chroma444.value_or(false) ? " 4:4:4" : "")
                                  : "-";
  char text[512];
  std::snprintf(text, sizeof text, "%.0f fps  %s  %s\nage %.0f ms  decode %.1f ms (%s)  rtt %.0f ms\n%s%s  %s",
                s.fps, StreamQuality::describeRate(s.kbps).c_str(), std::string(displayName(ls.path)).c_str(), s.frameAgeMs.value_or(0),
                s.decodeMs.value_or(0), s.decoder.c_str(), rtt.value_or(0), streamPart.c_str(),
                PlimSettings::flag("dataSaver") ? "  data saver" : "", input_.keyDescription().c_str());
  std::string all = text;
  if (sound_.sound().playing()) {
    auto c = sound_.sound().receiver()->counts();
    all += "\nsound " + std::to_string(c.bufferedMs) + " ms waiting, " + std::to_string(c.concealed) +
           " filled in, " + std::to_string(c.dropped) + " dropped";
  }
  statsText_ = all;
  if (logsStats_ && ++reports_ % 5 == 0) {
    std::string line = all;
    for (auto at = line.find('\n'); at != std::string::npos; at = line.find('\n', at)) line.replace(at, 1, " | ");
    // The count the text leaves out, which says that sound arrives.
    if (sound_.sound().playing())
      line += ", " + std::to_string(sound_.sound().receiver()->counts().received) + " packets received";
    PlimLog::line("stats: " + line);
  }
  core_.publish();
}

}  // namespace vzclient
