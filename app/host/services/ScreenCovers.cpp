#include "app/host/services/ScreenCovers.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/host/common/HostLog.h"
#include "app/host/common/HostSettings.h"
#include "app/host/common/MainActor.h"
#include "app/host/services/SessionLock.h"
#include "base/ThreadRole.h"
#include "app/host/capture/VirtualDisplay.h"

namespace vzhost::ScreenCovers {

namespace {

std::atomic<bool> coverable{false};


}  // namespace

bool canCover() { return coverable.load(); }

Environment Environment::system(std::shared_ptr<platform::DesktopEnvironment> desktop) {
  Environment e;
  // The user's state folder, whatever --state says: the ramps belong to the display, and the next
  // host on it may be started otherwise.
  e.openBlanking = [desktop](std::string* why) { return desktop->covers(HostSettings::stateFolder(), why); };
  e.displays = [desktop] { return DisplayCatalog::list(0, *desktop); };
  e.desktopQuits = [desktop] { desktop->hostQuits(); };
  e.virtualDisplay = &VirtualDisplay::activeID;
  e.hasMainSession = [] { return false; };
  e.sessionsArriving = [] { return false; };
  auto sessionLock = std::make_shared<SessionLock>();
  e.lock = [sessionLock](std::function<void(bool)> done) { sessionLock->lock(std::move(done)); };
  e.lockNow = [sessionLock] { return sessionLock->lockNow(); };
  e.after = MainActor::after;
  e.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  return e;
}

Covers::Covers(Environment environment) : env_(std::move(environment)) { VZ_MAIN_THREAD(); }

Covers::~Covers() {
  VZ_MAIN_THREAD();
  observer_.reset();
  poll_.reset();
}

bool Covers::checkAtStart() {
  VZ_MAIN_THREAD();
  std::string why;
  auto blanking = env_.openBlanking ? env_.openBlanking(&why) : nullptr;
  if (blanking) sayWhatItFound(*blanking);
  coverable = blanking != nullptr;
  hostLog(blanking ? std::string("privacy screen: offered (the monitors go black; the picture shared is the desktop)")
                   : "privacy screen: not offered: " + why);
  return coverable;
}

void Covers::setHost(std::function<bool()> hasMainSession, std::function<bool()> sessionsArriving) {
  VZ_MAIN_THREAD();
  env_.hasMainSession = std::move(hasMainSession);
  env_.sessionsArriving = std::move(sessionsArriving);
}

void Covers::sayWhatItFound(platform::MonitorBlanking& blanking) {
  for (const auto& note : blanking.takeNotes()) hostLog("privacy screen: " + note);
  if (blanking.restoredAtOpen() > 0)
    hostLog("privacy screen: put back " + std::to_string(blanking.restoredAtOpen()) +
            " monitor(s) an earlier host left black");
}

bool Covers::begin(bool dryRun) {
  VZ_MAIN_THREAD();
  ++sessions_;
  refused_ = false;
  arrange();
  if (refused_) {
    // What cannot be covered now is not granted: the session goes on without covers.
    sessions_ = std::max(sessions_ - 1, 0);
    return false;
  }
  onlySays_ = dryRun;
  if (env_.catchTermination) catchTermination();
  return true;
}

void Covers::arrange() {
  std::vector<HostDisplay> wanted;
  if (sessions_ > 0 || held_) {
    const auto own = env_.virtualDisplay ? env_.virtualDisplay() : std::nullopt;
    for (auto& d : env_.displays())
      if (!(own && d.id == *own)) wanted.push_back(d);
  }
  const std::size_t before = covered_.size();
  if (wanted.empty()) {
    uncover();
  } else {
    if (!poll_) {
      poll_ = std::make_unique<QTimer>();
      poll_->setInterval(1000);
      connect(poll_.get(), &QTimer::timeout, this, [this] { arrange(); });
      poll_->start();
    }
    if (!platform_) {
      std::string why;
      platform_ = env_.openBlanking ? env_.openBlanking(&why) : nullptr;
      if (platform_) sayWhatItFound(*platform_);
      else hostLog("privacy screen: cannot cover the displays (" + why + ")");
      // Screens that come, go or change size rearrange the covers.
      if (platform_ && platform_->fd() >= 0) {
        observer_ = std::make_unique<QSocketNotifier>(platform_->fd(), QSocketNotifier::Read);
        connect(observer_.get(), &QSocketNotifier::activated, this, [this] {
          if (platform_ && platform_->pump()) arrange();
        });
      }
    }
    std::vector<platform::MonitorBlanking::Area> areas;
    for (auto& d : wanted)
      areas.push_back({int(d.frame.x), int(d.frame.y), int(d.frame.width), int(d.frame.height)});
    std::string why;
    const int blank = platform_ ? platform_->cover(areas, &why) : -1;
    // What covering found (a watchdog that had to be replaced) is said as it happens.
    if (platform_)
      for (const auto& note : platform_->takeNotes()) hostLog("privacy screen: " + note);
    if (blank >= 0) {
      covered_.clear();
      for (auto& d : wanted) covered_.push_back(d.id);
    } else {
      if (platform_) hostLog("privacy screen: cannot cover the displays (" + why + ")");
      hostLog("privacy screen: the displays are not covered");
      refused_ = true;
      uncover();
    }
  }
  if (covered_.size() != before) hostLog("privacy screen: " + std::to_string(covered_.size()) + " display(s) covered");
  // Events Xlib already read while we worked would not wake the observer.
  if (platform_ && platform_->pump() && env_.after) env_.after(0, [this] { arrange(); });
}

void Covers::uncover() {
  // Either may be the one whose signal brought us here.
  if (observer_) {
    observer_->setEnabled(false);
    observer_.release()->deleteLater();
  }
  if (poll_) {
    poll_->stop();
    poll_.release()->deleteLater();
  }
  if (platform_) platform_->uncover();
  platform_.reset();
  covered_.clear();
}

void Covers::end() {
  VZ_MAIN_THREAD();
  sessions_ = std::max(sessions_ - 1, 0);
  if (sessions_ > 0 || quitting_) {
    arrange();
    return;
  }
  owed_ = true;
  held_ = true;
  lockSoon(++endings_);
}

void Covers::otherSessionEnded() {
  VZ_MAIN_THREAD();
  if (owed_ && sessions_ == 0 && !quitting_) lockSoon(++endings_);
}

void Covers::lockSoon(int ending) {
  env_.after(1.5, [this, ending] { lockWhenAdmitted(ending); });
}

// A session that connected but said nothing yet may still become the next covered one.
void Covers::lockWhenAdmitted(int ending) {
  if (ending == endings_ && sessions_ == 0 && env_.sessionsArriving && env_.sessionsArriving()) {
    env_.after(0.1, [this, ending] { lockWhenAdmitted(ending); });
    return;
  }
  if (ending != endings_) return;
  if (sessions_ > 0 || (env_.hasMainSession && env_.hasMainSession())) {
    hostLog("privacy screen: a new session began: this computer is not locked until the last session ends");
    finishEnding(ending);
    return;
  }
  if (onlySays_) {
    hostLog("privacy screen: the session ended; this computer would be locked now (not with --input dry-run)");
    owed_ = false;
    finishEnding(ending);
    return;
  }
  env_.lock([this, ending](bool locked) {
    if (!locked) {
      finishEnding(ending);
      return;
    }
    owed_ = false;
    // The lock screen takes a moment to come up over the covers.
    env_.after(1.0, [this, ending] { finishEnding(ending); });
  });
}

void Covers::finishEnding(int ending) {
  if (ending != endings_) return;
  held_ = false;
  arrange();
}

void Covers::hostQuitting() {
  VZ_MAIN_THREAD();
  if (quitting_) return;
  quitting_ = true;
  if (sessions_ == 0 && !held_ && !owed_) return;
  if (onlySays_) {
    hostLog("privacy screen: the host is quitting; this computer would be locked now (not with --input dry-run)");
    owed_ = false;
    return;
  }
  if (env_.lockNow()) {
    owed_ = false;
    env_.sleep(1.0);
  }
  // The covers go with the process.
}

namespace {
int terminationPipe[2] = {-1, -1};
void onTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = write(terminationPipe[1], &byte, 1);
}
}  // namespace

// SIGTERM while covers are in use: lock first (on the main thread), then end as SIGTERM would.
void Covers::catchTermination() {
  static bool installed = false;
  if (installed || !QCoreApplication::instance()) return;
  if (pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  installed = true;
  auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] {
    hostQuitting();
    // SIGTERM ends the process at once from here: nothing else lets the desktop go.
    if (env_.desktopQuits) env_.desktopQuits();
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
  });
  struct sigaction sa {};
  sa.sa_handler = &onTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
}

namespace {
Covers* made = nullptr;  // main thread only; lives as long as the process
}  // namespace

Covers& open(std::shared_ptr<platform::DesktopEnvironment> desktop) {
  VZ_MAIN_THREAD();
  if (!made) {
    made = new Covers(Environment::system(std::move(desktop)));
    made->checkAtStart();
  }
  return *made;
}

bool begin(bool dryRun) {
  VZ_MAIN_THREAD();
  return made && made->begin(dryRun);
}
void end() {
  VZ_MAIN_THREAD();
  if (made) made->end();
}
void otherSessionEnded() {
  VZ_MAIN_THREAD();
  if (made) made->otherSessionEnded();
}
void hostQuitting() {
  VZ_MAIN_THREAD();
  if (made) made->hostQuitting();
}

}  // namespace vzhost::ScreenCovers
