#include "app/host/capture/DisplayCaptureSource.h"

#include "app/host/common/HostLog.h"
#include "app/host/capture/PacedThread.h"
#include "app/host/capture/ScreenApproval.h"
#include "kit/media/WallClock.h"

namespace vzhost {

struct DisplayCaptureSource::Stream {
  platform::MonitorInfo monitor;  // changed only under the source's lock
  int failures = 0;
  std::chrono::steady_clock::time_point looked;  // at the monitors, last
  std::shared_ptr<platform::PixelBuffer> last;  // the picture delivered last
  std::unique_ptr<PacedThread> thread;  // last: stops before the rest goes
};

DisplayCaptureSource::DisplayCaptureSource(std::uint32_t displayID, bool, bool fullChroma,
                                           std::shared_ptr<platform::DesktopEnvironment> desktop)
    : displayID_(displayID), fullChroma_(fullChroma), desktop_(std::move(desktop)), grant_(desktop_->grant()) {}

DisplayCaptureSource::~DisplayCaptureSource() {
  stop();
  // A restart under way sees the stop and ends; it is joined, never left running.
  std::thread restarter;
  {
    std::lock_guard g(lock_);
    restarter = std::move(restarter_);
  }
  if (restarter.joinable()) restarter.join();
}

std::shared_ptr<platform::DesktopScreen> DisplayCaptureSource::screenLocked() const {
  if (!screen_) screen_ = desktop_->screen();
  return screen_;
}

std::optional<platform::MonitorInfo> DisplayCaptureSource::chooseMonitor(const std::vector<platform::MonitorInfo>& all) const {
  for (auto& m : all)
    if (m.id == displayID_) return m;
  if (!all.empty()) return all.front();
  return std::nullopt;
}

std::optional<platform::MonitorInfo> DisplayCaptureSource::monitor() const {
  {
    std::lock_guard g(lock_);
    if (stream_) return stream_->monitor;
  }
  std::lock_guard x(screenLock_);
  auto screen = screenLocked();
  if (!screen) return std::nullopt;
  return chooseMonitor(screen->monitors());
}

std::optional<double> DisplayCaptureSource::contentAspect() const {
  auto m = monitor();
  if (!m || m->height <= 0) return std::nullopt;
  return double(m->width) / m->height;
}

zuzoze::Rect DisplayCaptureSource::desktopFrame() const {
  auto m = monitor();
  if (!m) return {};
  return {double(m->x), double(m->y), double(m->width), double(m->height)};
}

std::optional<zuzoze::Size> DisplayCaptureSource::contentPixels() const {
  auto m = monitor();
  if (!m) return std::nullopt;
  // A scaled monitor's pictures are finer than its place on the desktop: the stream may have them all.
  return zuzoze::Size{double(m->pixelWidth > 0 ? m->pixelWidth : m->width),
                      double(m->pixelHeight > 0 ? m->pixelHeight : m->height)};
}

bool DisplayCaptureSource::awaitsApproval() const { return screenApproval::awaited(*grant_); }

bool DisplayCaptureSource::awaitApproval(std::chrono::milliseconds limit) { return screenApproval::await(*grant_, limit); }

std::string DisplayCaptureSource::awaitedFor() const { return screenApproval::awaitedFor(*grant_); }

std::string DisplayCaptureSource::approvalOutcome() const { return screenApproval::outcome(*grant_); }

std::string DisplayCaptureSource::waitingSentence() const {
  return screenApproval::stopped(*grant_) ? "Sharing was stopped on the host: waiting for its user to share again"
                                   : CaptureSource::waitingSentence();
}

std::chrono::milliseconds DisplayCaptureSource::retryDelay(int attempt, bool keepTrying) {
  static const int table[] = {0, 250, 500, 1000, 2000};
  if (attempt < 5) return std::chrono::milliseconds(table[attempt]);
  return keepTrying ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(0);
}

void DisplayCaptureSource::start(int width, int height, int fps, FrameSink& sink) {
  // No access to the X display is what a missing screen-recording grant is elsewhere.
  {
    std::lock_guard x(screenLock_);
    if (!screenLocked()) {
      if (auto why = screenApproval::failure(*grant_)) throw CaptureError(CaptureError::Kind::unavailable, *why);
      throw CaptureError(CaptureError::Kind::permissionDenied, screenApproval::refusal(*grant_));
    }
  }
  {
    std::lock_guard g(lock_);
    width_ = width, height_ = height, fps_ = fps;
    sink_ = &sink;
  }
  try {
    startLoop(false);
  } catch (...) {
    std::lock_guard g(lock_);
    sink_ = nullptr;
    throw;
  }
}

void DisplayCaptureSource::startLoop(bool keepTrying) {
  {
    std::lock_guard g(lock_);
    if (!sink_ || stream_ || starting_) return;
    starting_ = true;
  }
  std::exception_ptr last = std::make_exception_ptr(CaptureError(CaptureError::Kind::noDisplay));
  bool loggedSlow = false;
  for (int n = 0;; ++n) {
    {
      std::unique_lock l(lock_);
      stopped_.wait_for(l, n == 0 ? std::chrono::milliseconds(0) : retryDelay(n, keepTrying), [&] { return !sink_; });
      if (!sink_ || stream_) break;
    }
    std::unique_ptr<Stream> made;
    try {
      made = makeStream();
    } catch (const CaptureError& e) {
      if (n < 5) hostLog("display capture: could not start (" + e.description() + ")");
      last = std::current_exception();
    }
    if (made) {
      std::shared_ptr<platform::DesktopScreen> screen;
      {
        std::lock_guard x(screenLock_);
        screen = screen_;
      }
      std::unique_ptr<Stream> discard;
      {
        std::lock_guard g(lock_);
        starting_ = false;
        if (!sink_ || stream_) {
          discard = std::move(made);
        } else {
          // Frames flow from now on. Started under the lock, so a stop in between cannot take
          // the stream away before its thread exists.
          auto* s = made.get();
          // Between ticks the thread sleeps on the screen until damage, a change of the monitors,
          // a request (refresh, resize, region) or the monitors' look is due.
          PacedThread::Rest rest{[this, s, screen] { screen->wait(restMillis(*s)); }, [screen] { screen->wake(); }};
          s->thread = std::make_unique<PacedThread>("vz.display", (fps_ > 0 ? 1'000'000'000LL / fps_ : 0),
                                                    [this, s] { tick(*s); }, std::move(rest));
          stream_ = std::move(made);
        }
      }
      return;
    }
    if (n + 1 >= 5 && !keepTrying) break;
    if (n + 1 == 5 && keepTrying && !loggedSlow) {
      hostLog("display capture: still stopped; trying again every 5 seconds");
      loggedSlow = true;
    }
  }
  bool fail;
  {
    std::lock_guard g(lock_);
    starting_ = false;
    fail = sink_ && !stream_;
  }
  if (fail) std::rethrow_exception(last);
}

std::unique_ptr<DisplayCaptureSource::Stream> DisplayCaptureSource::makeStream() {
  std::optional<platform::MonitorInfo> chosen;
  bool shm = false;
  {
    std::lock_guard x(screenLock_);
    auto screen = screenLocked();
    if (!screen) throw CaptureError(CaptureError::Kind::noDisplay);
    chosen = chooseMonitor(screen->monitors());
    shm = screen->usesSharedMemory();
    // From here on changes of the monitors and damage are noted for the ticks.
    screen->monitorsChanged();
    screen->damaged(0, 0, 0, 0);
  }
  if (!chosen) throw CaptureError(CaptureError::Kind::noDisplay);
  int w, h;
  {
    std::lock_guard g(lock_);
    w = width_, h = height_;
    fresh_ = true;
  }
  hostLog("display capture started: display " + std::to_string(chosen->id) + " " + std::to_string(chosen->width) + "x" +
          std::to_string(chosen->height) + " pt -> " + std::to_string(w) + "x" + std::to_string(h) + " px" +
          (fullChroma_ ? ", 4:4:4" : "") + (shm ? "" : ", without shared memory"));
  auto s = std::make_unique<Stream>();
  s->monitor = *chosen;
  return s;
}

void DisplayCaptureSource::tick(Stream& s) {
  ++ticks_;
  const std::int64_t captureTime = zuzoze::WallClock::nowMicros();
  FrameSink* sink;
  std::optional<zuzoze::StreamRegion> region;
  bool fresh, resend;
  {
    std::lock_guard g(lock_);
    sink = sink_;
    region = region_;
    fresh = std::exchange(fresh_, false);
    resend = std::exchange(resend_, false);
  }
  if (!sink) return;
  std::shared_ptr<platform::PixelBuffer> buffer;
  bool unchanged = false;
  bool moved = false;
  {
    std::lock_guard x(screenLock_);
    auto screen = screenLocked();
    if (!screen) return;
    // The desktop's reports, and a look once a second for changes it does not report (on X11 a
    // monitor set or deleted reports nothing).
    const auto at = std::chrono::steady_clock::now();
    const bool look = at - s.looked >= kLookEvery;
    if (look) s.looked = at;
    const bool notified = screen->monitorsChanged();
    if (notified || look) {
      // The display moved or changed its mode: capture its new rectangle from now on. The line says
      // which path saw it, so that a notification that no longer comes shows in the log.
      if (auto now = chooseMonitor(screen->monitors()); now && !(*now == s.monitor)) {
        hostLog("display capture: display " + std::to_string(now->id) + " now " + std::to_string(now->width) + "x" +
                std::to_string(now->height) + " at " + std::to_string(now->x) + "," + std::to_string(now->y) +
                (notified ? " (the desktop reported it)" : " (seen on a look)"));
        std::lock_guard g(lock_);
        s.monitor = *now;
        fresh = true;
        moved = true;
      }
    }
    const auto& m = s.monitor;
    int rx = m.x, ry = m.y, rw = m.width, rh = m.height;
    if (region) {
      rx = m.x + int(std::lround(region->x * m.width));
      ry = m.y + int(std::lround(region->y * m.height));
      rw = std::max(1, int(std::lround(region->width * m.width)));
      rh = std::max(1, int(std::lround(region->height * m.height)));
      rw = std::min(rw, m.x + m.width - rx), rh = std::min(rh, m.y + m.height - ry);
    }
    // Damage is read every tick, so what it reports is what changed since the last picture.
    const bool changed = screen->damaged(rx, ry, rw, rh);
    if (!changed && !fresh && s.last) {
      // Nothing new: the last picture again only when asked for (a keyframe is owed).
      if (!resend) {
        s.failures = 0;
        return;
      }
      buffer = s.last;
      unchanged = true;
    } else {
      // At the display's own size: the encoder scales to the stream size as it converts, in one pass.
      buffer = screen->grab(rx, ry, rw, rh, rw, rh);
    }
  }
  if (moved) {
    std::function<void()> changed;
    {
      std::lock_guard g(lock_);
      changed = displayChanged_;
    }
    if (changed) changed();
  }
  if (!buffer) {
    // The monitor shrank or vanished, or the server went away: start over.
    if (++s.failures >= 3) streamFailed("the display cannot be read");
    return;
  }
  s.failures = 0;
  s.last = buffer;
  sink->deliver(CapturedFrame{std::move(buffer), captureTime, unchanged});
}

int DisplayCaptureSource::restMillis(const Stream& s) const {
  // A failed grab is tried again at the next frame.
  if (s.failures > 0) return 0;
  const auto left = s.looked + kLookEvery - std::chrono::steady_clock::now();
  return int(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void DisplayCaptureSource::onDisplayChange(std::function<void()> changed) {
  std::lock_guard g(lock_);
  displayChanged_ = std::move(changed);
}

void DisplayCaptureSource::refresh() {
  {
    std::lock_guard g(lock_);
    resend_ = true;
  }
  wakeThread();
}

void DisplayCaptureSource::wakeThread() {
  std::lock_guard x(screenLock_);
  if (screen_) screen_->wake();
}

void DisplayCaptureSource::streamFailed(const std::string& why) {
  std::thread finished;
  {
    std::lock_guard g(lock_);
    if (restarting_ || !sink_) return;  // a restart is already under way, or the source stopped
    restarting_ = true;
    hostLog("display capture stopped: " + why);
    // An earlier restart has ended (it cleared restarting_ as its last step): join it below.
    finished = std::move(restarter_);
    restarter_ = std::thread([this] {
      std::unique_ptr<Stream> old;
      {
        std::lock_guard g2(lock_);
        old = std::move(stream_);
      }
      old.reset();
      try {
        startLoop(true);
      } catch (const CaptureError& e) {
        hostLog("display capture: not restarted (" + e.description() + ")");
      }
      std::lock_guard g2(lock_);
      restarting_ = false;
    });
  }
  if (finished.joinable()) finished.join();
}

void DisplayCaptureSource::resize(int width, int height) {
  {
    std::lock_guard g(lock_);
    width_ = width, height_ = height;
    fresh_ = true;
  }
  wakeThread();
}

void DisplayCaptureSource::setRegion(const std::optional<zuzoze::StreamRegion>& region, int width, int height) {
  {
    std::lock_guard g(lock_);
    region_ = region;
    width_ = width, height_ = height;
    fresh_ = true;
  }
  wakeThread();
}

void DisplayCaptureSource::stop() {
  std::unique_ptr<Stream> stream;
  {
    std::lock_guard g(lock_);
    stream = std::move(stream_);
    sink_ = nullptr;
  }
  stopped_.notify_all();
  if (stream && stream->thread && stream->thread->onThisThread()) {
    std::thread([s = std::move(stream)]() mutable { s.reset(); }).detach();
    return;
  }
  stream.reset();
}

}  // namespace vzhost
