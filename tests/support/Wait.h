#pragma once
// Waiting in a test for something to happen: the condition is looked at until it holds or the
// deadline passes, so a test waits as long as the event takes, a slow machine makes it slower
// and never wrong, and a fault fails it at the deadline instead of after a guessed sleep.
// (Where a test checks that nothing happens for a while, the while is the point: it sleeps.)
#include <algorithm>
#include <chrono>
#include <thread>

namespace vztest {

// Looks at `done` until it holds (true) or `limit` passed (false); `between` runs between the
// looks (an event loop's turn, say), else the wait grows from 1 ms to 50 ms.
template <class F, class Between>
bool waitUntil(F&& done, std::chrono::milliseconds limit, Between&& between) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    between();
  }
  return true;
}

template <class F>
bool waitUntil(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto pause = std::chrono::milliseconds(1);
  return waitUntil(std::forward<F>(done), limit, [&] {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  });
}

}  // namespace vztest
