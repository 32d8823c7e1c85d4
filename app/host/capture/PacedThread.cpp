#include "app/host/capture/PacedThread.h"

#include <algorithm>
#include <pthread.h>

namespace vzhost {

PacedThread::PacedThread(std::string name, std::int64_t periodNanos, std::function<void()> tick, Rest rest)
    : name_(std::move(name)),
      tick_(std::move(tick)),
      rest_(std::move(rest)),
      period_(periodNanos),
      // Made here, not assigned in the body: the task (which may ask onThisThread()) starts only
      // once thread_ holds its id.
      thread_([this] { run(); }) {}

PacedThread::~PacedThread() {
  {
    std::lock_guard g(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (rest_.wake) rest_.wake();
  if (thread_.joinable()) thread_.join();
}

void PacedThread::setPeriod(std::int64_t periodNanos) {
  std::lock_guard g(lock_);
  period_ = periodNanos;
}

void PacedThread::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now();
  for (;;) {
    std::int64_t period;
    {
      std::unique_lock l(lock_);
      wake_.wait_until(l, deadline, [&] { return stopping_; });
      if (stopping_) return;
      period = period_;
    }
    tick_();
    if (rest_.rest) {
      {
        std::lock_guard l(lock_);
        if (stopping_) return;
      }
      rest_.rest();
    }
    // A zero period still yields the processor between ticks.
    deadline += std::chrono::nanoseconds(std::max<std::int64_t>(period, 1'000'000));
    auto now = clock::now();
    if (now - deadline > std::chrono::nanoseconds(period)) deadline = now;
  }
}

}  // namespace vzhost
