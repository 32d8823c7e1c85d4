#pragma once
// A thread that runs one task at a fixed period, first at once, on steady deadlines (a late
// tick does not shift the ones after it; ticks more than one period late are skipped).
// The serial "queue" of a capture source: its task always runs on this one thread.
// A task with nothing to do until something happens rests between ticks: `rest` blocks until
// it has (the tick then waits for its deadline as usual), and `wake` ends a rest under way or
// the next one at once, from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vzhost {

class PacedThread {
 public:
  struct Rest {
    std::function<void()> rest;
    std::function<void()> wake;
  };
  PacedThread(std::string name, std::int64_t periodNanos, std::function<void()> tick, Rest rest = {});
  // Stops and joins; after it returns the task never runs again. Not from the task itself.
  ~PacedThread();
  void setPeriod(std::int64_t periodNanos);
  bool onThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();
  std::string name_;
  std::function<void()> tick_;
  Rest rest_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::int64_t period_;
  bool stopping_ = false;
  std::thread thread_;  // last: the task starts once everything above is made
};

}  // namespace vzhost
