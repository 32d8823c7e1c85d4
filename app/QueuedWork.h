#pragma once
// Work queued from any thread to the application's thread, for both roles.
//
// The work travels as an event of its own. Qt's queue orders the posting before the delivery
// under a lock that ThreadSanitizer cannot see (Qt is not built with it), so the hand-off is
// marked once the event is whole: the work sees everything its thread did before queueing it.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <functional>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace vzapp {

namespace queued {

inline void handedOver([[maybe_unused]] void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(p);
#endif
}
inline void takenOver([[maybe_unused]] void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(p);
#endif
}
// The event's own fields are written by Qt while it is made, and application-wide event filters
// read them before the receiver takes the job over: not checked (the work itself still is).
template <class F>
auto unchecked(F make) {
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_begin();
  auto made = make();
  __tsan_ignore_thread_end();
  return made;
#else
  return make();
#endif
}

inline QEvent::Type jobType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

class Job final : public QEvent {
 public:
  explicit Job(std::function<void()> work) : QEvent(jobType()), work_(std::move(work)) {}
  // Also when the application ends with the job still queued.
  ~Job() override { takenOver(this); }
  void run() { work_(); }

 private:
  std::function<void()> work_;
};

class Runner final : public QObject {
 public:
  bool event(QEvent* e) override {
    takenOver(e);
    if (e->type() != jobType()) return QObject::event(e);
    static_cast<Job*>(e)->run();
    return true;
  }
};

// Posts the job to the receiver of jobs on `app`'s thread, made on first use. The receiver goes
// with the application, and with it the jobs still queued, while what their work holds is still
// there (not at the process's exit). A job for an application being taken down (no longer the
// instance) is dropped: its thread and its queue are going. Jobs are destroyed outside the lock,
// since what their work holds may queue more work as it goes.
inline void post(QCoreApplication* app, Job* job) {
  static std::mutex lock;
  static QCoreApplication* owner = nullptr;
  static Runner* r = nullptr;
  std::unique_lock g(lock);
  if (app != QCoreApplication::instance()) {
    g.unlock();
    delete job;
    return;
  }
  if (owner != app) {
    r = new Runner;
    r->moveToThread(app->thread());
    owner = app;
    // The application is no longer the instance by then, so no job can reach the receiver once it
    // is taken off here.
    QObject::connect(app, &QObject::destroyed, [gone = r] {
      {
        std::lock_guard g(lock);
        if (r == gone) r = nullptr, owner = nullptr;
      }
      delete gone;
    });
  }
  QCoreApplication::postEvent(r, job);
}

}  // namespace queued

// Runs `work` on the application's thread once its event loop gets there, in the order queued
// (with Qt's other queued calls); dropped with the application if it never runs, and at once
// when there is no application, or it is being taken down.
inline void queueOnAppThread(QCoreApplication* app, std::function<void()> work) {
  if (!app) return;
  auto* job = queued::unchecked([&] { return new queued::Job(std::move(work)); });
  queued::handedOver(job);
  queued::post(app, job);
}

// The same, to the application of this process.
inline void queueOnAppThread(std::function<void()> work) {
  queueOnAppThread(QCoreApplication::instance(), std::move(work));
}

}  // namespace vzapp
