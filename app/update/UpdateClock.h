#pragma once
// The updater's two clocks: the wall clock that decides when a check is due, and waits
// on a clock that keeps counting while the computer sleeps. Tests drive a manual one.
#include <chrono>
#include <functional>
#include <memory>

namespace vzupdate {

class UpdateClock {
 public:
  virtual ~UpdateClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Calls `done` on the main thread once `duration` has passed. One wait at a time;
  // a new wait replaces one still pending.
  virtual void wait(std::chrono::seconds duration, std::function<void()> done) = 0;
};

// The system's wall clock, and waits on the boot-time clock.
std::shared_ptr<UpdateClock> systemUpdateClock();

}  // namespace vzupdate
