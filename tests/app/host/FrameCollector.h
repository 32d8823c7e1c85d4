#pragma once
// Collects the frames a capture source delivers, for tests to wait on. Declare it before the
// source, so that it outlives the source when an assertion returns early.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/host/capture/CaptureSource.h"

namespace vztest {

struct FrameCollector final : vzhost::FrameSink {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<vzhost::CapturedFrame> got;
  void deliver(const vzhost::CapturedFrame& f) override {
    std::lock_guard g(lock);
    got.push_back(f);
    cv.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock l(lock);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
  // Whether one of the frames after the first `from` meets `wanted` within ten seconds, every
  // frame looked at (none skipped however late this thread runs); `from` moves past it.
  template <class Wanted>
  bool arrives(std::size_t& from, Wanted&& wanted) {
    std::unique_lock l(lock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (; from < got.size(); ++from)
        if (got[from].pixelBuffer && wanted(got[from])) return ++from, true;
      if (cv.wait_until(l, until) == std::cv_status::timeout && from >= got.size()) return false;
    }
  }
  // The next frame to arrive (empty after ten seconds without one).
  vzhost::CapturedFrame next() {
    std::unique_lock l(lock);
    auto n = got.size();
    cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() > n; });
    return got.size() > n ? got.back() : vzhost::CapturedFrame{};
  }
};

}  // namespace vztest
