#include "app/host/common/MainActor.h"

#include "app/QueuedWork.h"
#include "base/ThreadRole.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

namespace vzhost::MainActor {
namespace {

std::atomic<bool> quitting{false};

// Learns of the application's end once, on the first hop.
void watchQuit(QCoreApplication* app) {
  static std::once_flag once;
  std::call_once(once, [app] {
    QObject::connect(app, &QCoreApplication::aboutToQuit, [] { quitting = true; });
  });
}

void send(QCoreApplication* app, std::function<void()> work) {
  watchQuit(app);
  vzapp::queueOnAppThread(app, std::move(work));
}

}  // namespace

// The application is made on the main thread, so its thread is that one.
bool isMain() { return base::onMainThread(); }

bool runsHere() { return !QCoreApplication::instance() || isMain(); }

void post(std::function<void()> work) {
  auto* app = QCoreApplication::instance();
  if (!app) return work();
  send(app, std::move(work));
}

void queue(std::function<void()> work) {
  if (auto* app = QCoreApplication::instance()) send(app, std::move(work));
}

void after(double seconds, std::function<void()> work) {
  VZ_MAIN_THREAD();
  const double ms = std::ceil(std::max(seconds, 0.0) * 1000);
  if (!(ms <= std::numeric_limits<int>::max())) return;
  QTimer::singleShot(static_cast<int>(ms), Qt::PreciseTimer, QCoreApplication::instance(), std::move(work));
}

bool wait(std::future<void>& done) {
  using namespace std::chrono_literals;
  while (done.wait_for(50ms) != std::future_status::ready) {
    if (quitting || QCoreApplication::closingDown() || !QCoreApplication::instance()) return false;
  }
  return true;
}

}  // namespace vzhost::MainActor
