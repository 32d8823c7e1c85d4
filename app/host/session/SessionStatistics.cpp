#include "app/host/session/SessionStatistics.h"

#include <chrono>
#include <cstdio>

namespace vzhost {

using namespace zuzoze;

SessionStatistics::SessionStatistics(std::shared_ptr<LinkSession> link, std::shared_ptr<SessionClock> clock,
                                     VideoStream& video, SessionServices& services, PartOwner& owner)
    : link_(std::move(link)), clock_(std::move(clock)), video_(video), services_(services), owner_(owner) {}

std::string SessionStatistics::line(const std::string& streamText, double fps, double kbps,
                                    std::optional<double> encodeMs, std::int64_t dropped, std::optional<double> rttMs,
                                    const std::optional<StatsReport>& client) {
  char rtt[64] = "-";
  if (rttMs) std::snprintf(rtt, sizeof rtt, "%.1f ms", *rttMs);
  char buf[512];
  std::snprintf(buf, sizeof buf, "stats: %s, %.1f fps, %.0f kbps, encode %.1f ms, dropped %lld, rtt %s",
                streamText.c_str(), fps, kbps, encodeMs.value_or(0), static_cast<long long>(dropped), rtt);
  std::string line = buf;
  if (client) {
    std::snprintf(buf, sizeof buf, " | client: %.1f fps, decode %.1f ms, frame age %.1f ms", client->fps.value_or(0),
                  client->codecMs.value_or(0), client->frameAgeMs.value_or(0));
    line += buf;
  }
  return line;
}

void SessionStatistics::run() {
  double previous = clock_->uptime();
  for (;;) {
    {
      std::unique_lock g(lock_);
      if (ended_) return;
      // An end wakes the wait; the pass then still runs once and the check above ends the loop.
      wake_.wait_for(g, std::chrono::seconds(1), [&] { return ended_; });
    }
    reportWithheld(false);
    const double t = clock_->uptime();
    double dt = t - previous;
    if (dt <= 0.001) dt = 0.001;
    previous = t;

    const auto second = video_.closeSecond(t, dt);
    const auto client = clientReport();
    const auto mic = services_.microphone();
    if (!second.hasStream) continue;
    owner_.send(ControlMessage::stats(second.report));
    const auto linkStats = link_->stats();
    std::string text = line(second.streamText, second.report.fps.value_or(0), second.report.kbps.value_or(0),
                            second.meanEncodeMs, second.dropped, linkStats.rttMs, client);
    if (mic) {
      const auto c = mic->receiver().counts();
      text += " | mic: " + std::to_string(c.received) + " packets, " + std::to_string(c.concealed) + " filled in, " +
              std::to_string(c.dropped) + " dropped, " + std::to_string(c.bufferedMs) + " ms waiting, " +
              std::to_string(c.gapMs) + " ms of gaps";
    }
    hostLog(text);
    owner_.changed();
  }
}

void SessionStatistics::end() {
  {
    std::lock_guard g(lock_);
    ended_ = true;
  }
  wake_.notify_all();
}

void SessionStatistics::setClientReport(const StatsReport& report) {
  std::lock_guard g(lock_);
  client_ = report;
}

std::optional<StatsReport> SessionStatistics::clientReport() const {
  std::lock_guard g(lock_);
  return client_;
}

void SessionStatistics::logBadInput(const std::string& line) {
  bool admitted;
  {
    std::lock_guard g(lock_);
    admitted = badInputLines_.admit(clock_->uptime());
  }
  if (admitted) hostLog(line);
}

void SessionStatistics::reportWithheld(bool all) {
  long withheld;
  {
    std::lock_guard g(lock_);
    withheld = badInputLines_.takeWithheld(clock_->uptime(), all);
  }
  if (withheld > 0)
    hostLog("session: " + std::to_string(withheld) + " more lines about bad input from the client were not logged");
}

}  // namespace vzhost
