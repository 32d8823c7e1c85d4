#pragma once
// The session's 0.25-second tick and what it paces: a ping every 2 seconds, whose pongs give the
// host's clock to the pipeline; the host's liveness once it welcomed: after 0.5 s without a word
// from it (message, picture or datagram) a ping every 0.5 s, and after 1.5 s a connection
// problem, until it is heard again; the statistics message to the host and the statistics text every
// second (and that text to the log every 5 seconds where no window shows it); the view size, told
// to the host once it has held for 0.25 seconds; and the clipboard's watch for a local copy.
//
// Threads: main thread only.
// Ownership: the session's; it runs from `start` until `stop`. It calls the core, reads the
// picture's pipeline and stream, the sound's counts and the input's key description, and runs
// the clipboard's watch.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/client/common/PlimClock.h"
#include "app/client/session/SessionClipboard.h"
#include "app/client/session/SessionCore.h"
#include "app/client/session/SessionInput.h"
#include "app/client/session/SessionPicture.h"
#include "app/client/session/SessionSound.h"
#include "kit/media/ClockSync.h"
#include "kit/protocol/Viewport.h"

namespace vzclient {

class SessionTicker {
 public:
  struct Arriving {
    double fps = 0;
    double kbps = 0;
  };

  SessionTicker(SessionCore& core, SessionPicture& picture, SessionSound& sound, SessionClipboard& clipboard,
                const SessionInput& input, zuzoze::Viewport viewport, bool logsStats = false);

  void start();
  void stop() { timer_.reset(); }

  // `receivedAt`: the wall clock when the link delivered it.
  void takePong(const zuzoze::ClockPong& pong, std::int64_t receivedAt);

  // The viewport the hello names, from then on the one told to the host: one set before the
  // session started goes in the hello rather than after it.
  const zuzoze::Viewport& helloViewport();
  // Ignored below 64 by 64; told at the first tick after it held for 0.25 s.
  void setViewport(const zuzoze::Viewport& viewport);

  // Added to by the link's reader thread for everything the host sends.
  const std::shared_ptr<std::atomic<std::uint64_t>>& heard() const { return heard_; }
  // The host has said nothing for `quietLimit` seconds since its welcome.
  bool connectionProblem() const { return connectionProblem_; }
  static constexpr double quietPing = 0.5;
  static constexpr double quietLimit = 1.5;
  // What every view of the session says while the problem stands.
  static constexpr const char* problemText = "Connection problem: the host does not answer";

  const std::string& statsText() const { return statsText_; }
  // The frame and bit rates of the last statistics second.
  const std::optional<Arriving>& arriving() const { return arriving_; }

 private:
  void tick();
  void reportStats();
  void ping();
  void watchHost();

  SessionCore& core_;
  SessionPicture& picture_;
  SessionSound& sound_;
  SessionClipboard& clipboard_;
  const SessionInput& input_;

  std::unique_ptr<PlimTimer> timer_;
  int ticks_ = 0;
  std::uint32_t pingID_ = 0;
  std::optional<PlimClock::TimePoint> lastPing_;
  std::shared_ptr<std::atomic<std::uint64_t>> heard_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t heardSeen_ = 0;
  std::optional<PlimClock::TimePoint> lastHeard_;
  bool connectionProblem_ = false;
  zuzoze::ClockSync clockSync_{16};
  zuzoze::Viewport sentViewport_;
  struct PendingViewport {
    zuzoze::Viewport viewport;
    PlimClock::TimePoint since;
  };
  std::optional<PendingViewport> pendingViewport_;
  std::string statsText_;
  std::optional<Arriving> arriving_;
  bool logsStats_;
  int reports_ = 0;
};

}  // namespace vzclient
