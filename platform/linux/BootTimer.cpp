#include "platform/BootTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {

BootTimer::BootTimer() : fd_(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

BootTimer::~BootTimer() = default;

void BootTimer::arm(std::chrono::nanoseconds after) {
  // A zero it_value would disarm the timer: fire after one nanosecond instead.
  const auto ns = after.count() > 0 ? after.count() : 1;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (::timerfd_settime(fd_.get(), 0, &spec, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_settime");
}

void BootTimer::acknowledge() {
  std::uint64_t expirations = 0;
  [[maybe_unused]] const auto n = ::read(fd_.get(), &expirations, sizeof expirations);
}

}  // namespace platform
