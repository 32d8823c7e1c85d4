#pragma once
// The time source of the client's timed rules (ticks, debounces, holds, retries):
// a monotonic `now` and one-shot timers that run their work on the main thread.
// The Qt clock serves the application; ManualClock lets tests step time.
//
// Threads: main thread only.
#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace vzclient {

// Stops its timer when cancelled or destroyed.
class PlimTimer {
 public:
  virtual ~PlimTimer() = default;
  virtual void cancel() = 0;
};

class PlimClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~PlimClock() = default;
  virtual TimePoint now() const = 0;
  // Runs `work` once, `seconds` from now; the handle cancels it.
  virtual std::unique_ptr<PlimTimer> after(double seconds, std::function<void()> work) = 0;

  double secondsSince(TimePoint t) const { return std::chrono::duration<double>(now() - t).count(); }

  // The application's clock over QTimer and std::chrono::steady_clock.
  static std::shared_ptr<PlimClock> system();
};

// A clock that moves only when told: `advance` runs every timer that falls due,
// in time order, with `now` set to each timer's time.
class ManualClock final : public PlimClock {
 public:
  TimePoint now() const override { return now_; }
  std::unique_ptr<PlimTimer> after(double seconds, std::function<void()> work) override;
  void advance(double seconds);
  std::size_t pending() const { return timers_.size(); }

 private:
  class Timer;
  TimePoint now_ = TimePoint(std::chrono::hours(1));
  std::uint64_t serial_ = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> timers_;
  std::shared_ptr<ManualClock*> self_ = std::make_shared<ManualClock*>(this);
};

}  // namespace vzclient
