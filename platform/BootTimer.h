#pragma once
// A one-shot timer on the clock that keeps counting while the computer sleeps
// (CLOCK_BOOTTIME), so a wait of a minute ends on waking once a minute has passed,
// however long the sleep. Its descriptor becomes readable when the time is up; an
// event loop watches it.
#include <chrono>

#include "base/Handles.h"

namespace platform {

class BootTimer {
 public:
  BootTimer();  // throws std::system_error
  ~BootTimer();
  BootTimer(const BootTimer&) = delete;
  BootTimer& operator=(const BootTimer&) = delete;

  int fd() const { return fd_.get(); }
  // Starts (or restarts) the timer; a duration of zero or less fires at once.
  void arm(std::chrono::nanoseconds after);
  // Clears the readable state after the timer fired.
  void acknowledge();

 private:
  base::UniqueFd fd_;
};

}  // namespace platform
