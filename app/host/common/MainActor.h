#pragma once
// The host role's main actor is the Qt application's thread. Session threads hop there for
// the host controller's callbacks, the display catalogue, the window manager and the cursor
// tracker, and come back with the answer.
//
// A hop from the main thread runs at once; without a Qt application (tools, plain tests) it
// runs on the calling thread. Once the application is quitting (its event loop will not run
// again), `call` stops waiting and gives the fallback, so no session thread waits forever.
#include <functional>
#include <future>
#include <optional>
#include <type_traits>

namespace vzhost::MainActor {

// The main thread: the one the program started on, where the application lives.
bool isMain();
// True when the calling thread should run main-actor work itself (it is the main thread, or
// there is no application to hop to).
bool runsHere();
// Queues `work` on the main thread and returns; run at once where `runsHere()`.
void post(std::function<void()> work);
// Queues `work` on the main thread even from the main thread; dropped without an application.
void queue(std::function<void()> work);
// Runs `work` on the main thread `seconds` from now, never earlier: rounded up, on a precise
// timer (the toolkit's default from two seconds on may come a twentieth early). A wait longer
// than a timer holds (about 24 days), or none at all (not a number), never ends. Main thread
// (checked in development builds).
void after(double seconds, std::function<void()> work);
// Waits for a posted job; false when the application quits first.
bool wait(std::future<void>& done);

// Runs `work` on the main thread and waits for it. Gives `fallback` when the application
// quits before the work could run.
template <class T>
T call(std::function<T()> work, T fallback) {
  if (runsHere()) return work();
  auto result = std::make_shared<std::optional<T>>();
  std::promise<void> promise;
  auto done = promise.get_future();
  post([work = std::move(work), result, p = std::make_shared<std::promise<void>>(std::move(promise))] {
    *result = work();
    p->set_value();
  });
  if (!wait(done)) return fallback;
  return std::move(**result);
}

inline void call(std::function<void()> work) {
  if (runsHere()) return work();
  std::promise<void> promise;
  auto done = promise.get_future();
  post([work = std::move(work), p = std::make_shared<std::promise<void>>(std::move(promise))] {
    work();
    p->set_value();
  });
  wait(done);
}

}  // namespace vzhost::MainActor
