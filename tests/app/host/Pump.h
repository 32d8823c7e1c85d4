#pragma once
// Runs the main thread's events (the host's main actor) until a condition holds.
#include <QCoreApplication>
#include <chrono>
#include <thread>

namespace vztest {

template <class F>
bool pumpUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vztest
