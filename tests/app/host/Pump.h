#pragma once
// Runs the main thread's events (the host's main actor) until a condition holds; from the main
// thread only.
#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "base/ThreadRole.h"
#include "tests/support/Wait.h"

namespace vztest {

// Deadlines of tests that do much work stretch under ThreadSanitizer, which runs code 5 to 15
// times slower.
#if defined(__SANITIZE_THREAD__)
inline constexpr int slowdown = 5;
#else
inline constexpr int slowdown = 1;
#endif

template <class F>
bool pumpUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  VZ_MAIN_THREAD();  // only the main thread runs its events
  return waitUntil(done, limit, [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
}

}  // namespace vztest
