#pragma once
// Collects the frames a capture source delivers, for tests to wait on.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/host/CaptureSource.h"

namespace vztest {

struct FrameCollector {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<vzhost::CapturedFrame> got;
  vzhost::CaptureSource::Handler handler() {
    return [this](const vzhost::CapturedFrame& f) {
      std::lock_guard g(lock);
      got.push_back(f);
      cv.notify_all();
    };
  }
  bool waitFor(std::size_t n) {
    std::unique_lock l(lock);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; });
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
