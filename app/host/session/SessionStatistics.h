#pragma once
// A session's look at its stream once a second: the statistics sent to the client and logged,
// the client's own report, and the budget of log lines about the client's bad input.
//
// Threads. `run` is the statistics loop, on a thread of the session's own; it returns once `end`
// has been called. The rest may be called from any thread. `lock_` guards the state below it and
// is held only for short reads and writes.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/host/common/HostLog.h"
#include "app/host/session/PartOwner.h"
#include "app/host/session/SessionRoles.h"
#include "app/host/session/SessionServices.h"
#include "app/host/video/VideoStream.h"
#include "kit/link/LinkSession.h"
#include "kit/protocol/StatsReport.h"

namespace vzhost {

class SessionStatistics {
 public:
  SessionStatistics(std::shared_ptr<zuzoze::LinkSession> link, std::shared_ptr<SessionClock> clock, VideoStream& video,
                    SessionServices& services, PartOwner& owner);
  SessionStatistics(const SessionStatistics&) = delete;
  SessionStatistics& operator=(const SessionStatistics&) = delete;

  // Each second: the video's second to the client and the log, then the status told.
  void run();
  // Wakes the loop, which ends after one more pass.
  void end();

  void setClientReport(const zuzoze::StatsReport& report);
  std::optional<zuzoze::StatsReport> clientReport() const;

  // Logs a line about the client's bad input within the budget; `reportWithheld` logs how many
  // were held back (all of them when the session is over).
  void logBadInput(const std::string& line);
  void reportWithheld(bool all);

  // The statistics log line of one second (without the "stats: " checks of the caller).
  static std::string line(const std::string& streamText, double fps, double kbps, std::optional<double> encodeMs,
                          std::int64_t dropped, std::optional<double> rttMs,
                          const std::optional<zuzoze::StatsReport>& client);

 private:
  const std::shared_ptr<zuzoze::LinkSession> link_;
  const std::shared_ptr<SessionClock> clock_;
  VideoStream& video_;
  SessionServices& services_;
  PartOwner& owner_;

  mutable std::mutex lock_;  // guards everything below
  bool ended_ = false;
  std::optional<zuzoze::StatsReport> client_;
  LogBudget badInputLines_{5, 10.0};
  std::condition_variable wake_;  // with lock_: the end wakes the loop
};

}  // namespace vzhost
