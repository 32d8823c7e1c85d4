#include "app/host/services/ScreenCovers.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>

#include "app/host/capture/CoverRegistry.h"
#include "app/host/capture/DisplayCaptureSource.h"
#include "app/host/common/HostLog.h"
#include "app/host/common/MainActor.h"
#include "app/host/services/SessionLock.h"
#include "base/ThreadRole.h"
#include "app/host/capture/VirtualDisplay.h"

namespace vzhost::ScreenCovers {

bool canCover() { return DisplayCaptureSource::canLeaveOutCovers(); }

Environment Environment::system() {
  Environment e;
  e.openCovers = [] { return platform::CoverWindows::open(); };
  e.displays = [] { return DisplayCatalog::list(0); };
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
  if (!windows_.empty()) CoverRegistry::setCovers({});
}

void Covers::setHost(std::function<bool()> hasMainSession, std::function<bool()> sessionsArriving) {
  VZ_MAIN_THREAD();
  env_.hasMainSession = std::move(hasMainSession);
  env_.sessionsArriving = std::move(sessionsArriving);
}

std::map<std::uint32_t, std::uint32_t> Covers::covers() const {
  std::map<std::uint32_t, std::uint32_t> out;
  for (auto& [display, cover] : windows_) out[display] = cover.window;
  return out;
}

void Covers::begin(bool dryRun) {
  VZ_MAIN_THREAD();
  ++sessions_;
  onlySays_ = dryRun;
  if (env_.catchTermination) catchTermination();
  arrange();
}

void Covers::arrange() {
  std::vector<HostDisplay> wanted;
  seen_.clear();
  if (sessions_ > 0 || held_) {
    seen_ = env_.displays();
    const auto own = env_.virtualDisplay ? env_.virtualDisplay() : std::nullopt;
    for (auto& d : seen_)
      if (!(own && d.id == *own)) wanted.push_back(d);
  }
  if (wanted.empty()) {
    poll_.reset();
  } else if (!poll_) {
    poll_ = std::make_unique<QTimer>();
    poll_->setInterval(1000);
    connect(poll_.get(), &QTimer::timeout, this, [this] {
      if (env_.displays() != seen_) arrange();
    });
    poll_->start();
  }
  if (!wanted.empty() && !platform_) {
    platform_ = env_.openCovers ? env_.openCovers() : nullptr;
    if (!platform_) hostLog("privacy screen: cannot open the display to cover it");
    // Screens that come, go or change size rearrange the covers.
    if (platform_ && platform_->fd() >= 0) {
      observer_ = std::make_unique<QSocketNotifier>(platform_->fd(), QSocketNotifier::Read);
      connect(observer_.get(), &QSocketNotifier::activated, this, [this] {
        if (platform_ && platform_->pump()) arrange();
      });
    }
  }
  const std::size_t before = windows_.size();
  for (auto it = windows_.begin(); it != windows_.end();) {
    const bool keep = std::any_of(wanted.begin(), wanted.end(), [&](auto& d) { return d.id == it->first; });
    if (keep) {
      ++it;
      continue;
    }
    if (platform_) platform_->close(it->second.window);
    it = windows_.erase(it);
  }
  bool created = false;
  for (auto& d : wanted) {
    if (!platform_) break;
    const auto& f = d.frame;
    auto at = windows_.find(d.id);
    if (at != windows_.end()) {
      if (!(at->second.frame == f)) {
        platform_->move(at->second.window, int(f.x), int(f.y), int(f.width), int(f.height));
        at->second.frame = f;
      }
      continue;
    }
    if (auto w = platform_->create(int(f.x), int(f.y), int(f.width), int(f.height))) {
      windows_[d.id] = {w, f};
      created = true;
    }
  }
  std::set<std::uint32_t> published;
  for (auto& [display, cover] : windows_) published.insert(cover.window);
  CoverRegistry::setCovers(std::move(published));
  if (windows_.size() != before) hostLog("privacy screen: " + std::to_string(windows_.size()) + " display(s) covered");
  if (created) showCovers(++generation_);
  // Events Xlib already read while we worked would not wake the observer.
  if (platform_ && platform_->pump() && env_.after) env_.after(0, [this] { arrange(); });
}

// The covers stay unseen until every running capture leaves them out.
void Covers::showCovers(int generation) {
  bool failed = false;
  for (auto& source : CoverRegistry::registeredSources()) {
    try {
      source->leaveOutCovers();
    } catch (const std::exception& e) {
      hostLog("privacy screen: display capture " + std::to_string(source->displayID()) +
              " could not leave the covers out (" + e.what() + ")");
      failed = true;
    }
  }
  if (generation != generation_) return;
  if (!failed) {
    for (auto& [display, cover] : windows_) platform_->show(cover.window);
    return;
  }
  hostLog("privacy screen: the displays are not covered");
  closeAll();
}

void Covers::sourcesChanged() {
  VZ_MAIN_THREAD();
  if (!windows_.empty()) showCovers(++generation_);
}

void Covers::closeAll() {
  for (auto& [display, cover] : windows_)
    if (platform_) platform_->close(cover.window);
  windows_.clear();
  CoverRegistry::setCovers({});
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
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
  });
  struct sigaction sa {};
  sa.sa_handler = &onTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
}

Covers& shared() {
  VZ_MAIN_THREAD();
  static Covers* covers = [] {
    CoverRegistry::setSourceWhileCovered([] { shared().sourcesChanged(); });
    return new Covers(Environment::system());  // lives as long as the process
  }();
  return *covers;
}

void begin(bool dryRun) { shared().begin(dryRun); }
void end() { shared().end(); }
void otherSessionEnded() { shared().otherSessionEnded(); }
void hostQuitting() { shared().hostQuitting(); }

}  // namespace vzhost::ScreenCovers
