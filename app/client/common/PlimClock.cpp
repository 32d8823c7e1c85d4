#include "app/client/common/PlimClock.h"

#include <QTimer>
#include <algorithm>
#include <cmath>

#include "base/ThreadRole.h"

namespace vzclient {
namespace {

// A cancelled timer still fires, and then does nothing: so a handle may be
// dropped inside its own work.
class QtTimer final : public PlimTimer {
 public:
  QtTimer(double seconds, std::function<void()> work) {
    auto alive = alive_;
    QTimer::singleShot(static_cast<int>(std::lround(std::max(0.0, seconds) * 1000)), Qt::PreciseTimer,
                       [alive, work = std::move(work)] {
                         if (*alive) work();
                       });
  }
  ~QtTimer() override { cancel(); }
  void cancel() override { *alive_ = false; }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class SystemClock final : public PlimClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<PlimTimer> after(double seconds, std::function<void()> work) override {
    return std::make_unique<QtTimer>(seconds, std::move(work));
  }
};

}  // namespace

std::shared_ptr<PlimClock> PlimClock::system() {
  VZ_MAIN_THREAD();
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

class ManualClock::Timer final : public PlimTimer {
 public:
  Timer(std::weak_ptr<ManualClock*> clock, std::pair<TimePoint, std::uint64_t> key)
      : clock_(std::move(clock)), key_(key) {}
  ~Timer() override { cancel(); }
  void cancel() override {
    if (auto c = clock_.lock()) (*c)->timers_.erase(key_);
  }

 private:
  std::weak_ptr<ManualClock*> clock_;
  std::pair<TimePoint, std::uint64_t> key_;
};

std::unique_ptr<PlimTimer> ManualClock::after(double seconds, std::function<void()> work) {
  VZ_MAIN_THREAD();
  auto at = now_ + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  std::pair key{at, serial_++};
  timers_.emplace(key, std::move(work));
  return std::make_unique<Timer>(self_, key);
}

void ManualClock::advance(double seconds) {
  VZ_MAIN_THREAD();
  auto until = now_ + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  while (!timers_.empty() && timers_.begin()->first.first <= until) {
    auto it = timers_.begin();
    now_ = it->first.first;
    auto work = std::move(it->second);
    timers_.erase(it);
    work();
  }
  now_ = until;
}

}  // namespace vzclient
