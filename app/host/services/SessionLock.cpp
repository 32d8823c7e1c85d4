#include "app/host/services/SessionLock.h"

#include <QTimer>
#include <chrono>
#include <memory>
#include <thread>

#include "app/host/common/HostLog.h"
#include "app/host/services/PowerAssertion.h"

namespace vzhost {
namespace {
constexpr double kWait = 3.0;
constexpr int kStepMs = 50;
const char* kNotLocked = "privacy screen: asked the desktop to lock this computer, but it is not locked";
}  // namespace

SessionLock::System SessionLock::System::platform() {
  return {&platform::screenLocked, &platform::requestLock, &platform::sleepDisplays, &uptimeSeconds,
          [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }};
}

SessionLock::SessionLock(System system) : system_(std::move(system)) {}

// Gives whether the request could be made.
bool SessionLock::ask() {
  if (system_.isLocked()) return true;
  auto request = system_.requestLock();
  if (request.available) {
    if (!request.refusal.empty())
      hostLog("privacy screen: the desktop answered " + request.refusal + " when asked to lock this computer");
    return true;
  }
  hostLog("privacy screen: this desktop has no way to lock at once; the display is put to sleep, which locks only a "
          "computer that asks for its password immediately");
  if (auto error = system_.sleepDisplays()) {
    hostLog("privacy screen: could not put the display to sleep (" + *error + ")");
    return false;
  }
  return true;
}

bool SessionLock::report() {
  bool locked = system_.isLocked();
  hostLog(locked ? "privacy screen: the session ended; this computer is locked" : kNotLocked);
  return locked;
}

bool SessionLock::lockNow() {
  if (!ask()) {
    hostLog(kNotLocked);
    return false;
  }
  double start = system_.uptime();
  while (!system_.isLocked() && system_.uptime() - start < kWait) system_.sleep(kStepMs / 1000.0);
  return report();
}

void SessionLock::lock(std::function<void(bool)> done) {
  if (!ask()) {
    hostLog(kNotLocked);
    done(false);
    return;
  }
  struct Wait {
    SessionLock self;
    double start;
    std::function<void(bool)> done;
    static void poll(std::shared_ptr<Wait> w) {
      if (w->self.system_.isLocked() || w->self.system_.uptime() - w->start >= kWait) {
        w->done(w->self.report());
        return;
      }
      QTimer::singleShot(kStepMs, Qt::PreciseTimer, [w] { poll(w); });
    }
  };
  auto w = std::make_shared<Wait>(Wait{*this, system_.uptime(), std::move(done)});
  Wait::poll(w);
}

}  // namespace vzhost
