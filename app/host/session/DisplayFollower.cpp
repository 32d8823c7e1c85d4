#include "app/host/session/DisplayFollower.h"

#include <algorithm>
#include <thread>

#include "app/host/common/HostLog.h"
#include "app/host/services/HostWindows.h"
#include "app/host/common/MainActor.h"
#include "base/ThreadRole.h"

namespace vzhost {

using namespace zuzoze;

DisplayFollower::DisplayFollower(HostOptions options, Environment environment, std::shared_ptr<InputInjector> injector,
                                 VideoStream& video, StreamSequence& sequence, StreamControl& session,
                                 std::weak_ptr<DisplayHost> host)
    : options_(std::move(options)),
      env_(std::move(environment)),
      injector_(std::move(injector)),
      video_(video),
      sequence_(sequence),
      session_(session),
      host_(std::move(host)) {}

template <class T>
T DisplayFollower::askHost(std::function<T(DisplayHost&)> question, T fallback) {
  return MainActor::call<T>(
      [host = host_, question = std::move(question), fallback] {
        auto h = host.lock();
        return h ? question(*h) : fallback;
      },
      fallback);
}

std::vector<HostDisplay> DisplayFollower::listDisplays() {
  const int n = options_.testDisplays;
  return MainActor::call<std::vector<HostDisplay>>([this, n] { return env_.listDisplays(n); }, {});
}

std::uint32_t DisplayFollower::mainDisplayID() {
  const auto displays = env_.listDisplays(0);
  for (const auto& d : displays)
    if (d.primary) return d.id;
  return displays.empty() ? 0 : displays.front().id;
}

Rect DisplayFollower::mainDisplayBounds() {
  const auto displays = env_.listDisplays(0);
  for (const auto& d : displays)
    if (d.primary) return d.frame;
  if (!displays.empty()) return displays.front().frame;
  return Rect{0, 0, 1920, 1080};
}

std::optional<HostDisplay> DisplayFollower::display() const {
  std::lock_guard g(lock_);
  return display_;
}

std::string DisplayFollower::madeTrouble() const {
  std::lock_guard g(lock_);
  return madeTrouble_;
}

std::optional<std::uint32_t> DisplayFollower::extraDisplay() const {
  std::lock_guard g(lock_);
  return extraDisplay_;
}

void DisplayFollower::setExtraDisplay(std::uint32_t id) {
  std::lock_guard g(lock_);
  extraDisplay_ = id;
}

// ---------------------------------------------------------------------------------------------
// The display choice

std::optional<HostDisplay> DisplayFollower::chooseDisplay(CaptureSourceKind kind, const Viewport& viewport,
                                                          bool wanted, int refresh) {
  VZ_ON_SEQUENCE(sequence_);
  std::optional<std::uint32_t> extra;
  {
    std::lock_guard g(lock_);
    extra = extraDisplay_;
  }
  if (extra) {
    const auto list = listDisplays();
    std::lock_guard g(lock_);
    display_.reset();
    for (const auto& d : list)
      if (d.id == *extra) {
        display_ = d;
        break;
      }
    return display_;
  }
  const int n = options_.testDisplays;
  std::optional<std::uint32_t> made;
  if (n < 1) {
    if (kind == CaptureSourceKind::display) made = askHost<std::optional<std::uint32_t>>(
          [&](DisplayHost& h) { return h.prepareDisplay(viewport, wanted, refresh); }, std::nullopt);
  } else {
    MainActor::call([wanted, viewport] {
      if (wanted)
        DisplayCatalog::testVirtual = viewport;
      else
        DisplayCatalog::testVirtual.reset();
    });
    if (wanted) made = 9100;
  }
  auto list = listDisplays();
  std::string trouble;
  if (made) {
    auto listed = [&] { return std::any_of(list.begin(), list.end(), [&](const HostDisplay& d) { return d.id == *made; }); };
    // Until the desktop lists it and has given it the client's scale; asked on the first listing
    // and after each re-listing but the last, which ends the wait.
    bool settled = false;
    for (int relist = 0;;) {
      settled = n != 0 || askHost<bool>([](DisplayHost& h) { return h.settleDisplay(); }, true);
      if (listed() && settled) break;
      if (++relist > kMadeRelistings) break;
      env_.sleep(kMadeRelist);
      list = listDisplays();
    }
    const auto waited = std::to_string(kMadeRelistings * kMadeRelist.count() / 1000);
    if (!listed()) {
      hostLog("session: waited " + waited + " s for the desktop to list the display made for the client (" +
              std::to_string(*made) + "); it did not, so the client's display is not streamed");
      trouble = "This computer made a display for this window, but its desktop did not show it within " + waited +
                " seconds.";
      made.reset();
    } else if (!settled) {
      hostLog("session: waited " + waited + " s for the display made for the client (" + std::to_string(*made) +
              ") to take the client's scale; streamed as the desktop has it");
    }
  } else if (wanted && n < 1 && kind == CaptureSourceKind::display) {
    const auto why = askHost<std::string>([](DisplayHost& h) { return h.displayTrouble(); }, {});
    trouble = "This computer could not make a display for this window" + (why.empty() ? "." : ": " + why + ".");
  }
  {
    std::lock_guard g(lock_);
    madeTrouble_ = trouble;
  }
  auto find = [&](std::uint32_t id) -> std::optional<HostDisplay> {
    for (const auto& d : list)
      if (d.id == id) return d;
    return std::nullopt;
  };
  std::lock_guard g(lock_);
  if (display_) {
    if (auto same = find(display_->id)) {
      if (!made || *made == display_->id) {
        display_ = same;
        return display_;
      }
    }
  }
  if (made && display_ && !display_->virtualDisplay) displayBeforeVirtual_ = display_->id;
  std::optional<HostDisplay> result;
  if (made) result = find(*made);
  if (!result && !made && displayBeforeVirtual_) result = find(*displayBeforeVirtual_);
  if (!result && options_.displayID) result = find(*options_.displayID);
  if (!result)
    for (const auto& d : list)
      if (d.primary) {
        result = d;
        break;
      }
  if (!result && !list.empty()) result = list.front();
  display_ = result;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Switching and the display list

void DisplayFollower::switchDisplay(std::uint32_t id, bool movePointer, bool after) {
  VZ_ON_SEQUENCE(sequence_);
  const auto list = listDisplays();
  auto it = std::find_if(list.begin(), list.end(), [&](const HostDisplay& d) { return d.id == id; });
  if (it == list.end()) {
    hostLog("session: display " + std::to_string(id) + " is not there");
    return sendDisplays();
  }
  const HostDisplay entry = *it;
  bool taken = false;
  {
    std::lock_guard g(lock_);
    if (movePointer && !after) {
      focusFollow_.pick();
      ++picks_;
    }
    if (!switchingDisplay_ && (!display_ || display_->id != id)) {
      taken = true;
      switchingDisplay_ = true;
      display_ = entry;
    }
  }
  if (!taken) return sendDisplays();
  session_.forgetRegion();
  std::string suffix = after ? ", following the window in use" : movePointer ? "" : ", following the pointer";
  hostLog("session: display " + entry.name + " (" + std::to_string(id) + ")" + suffix);
  session_.restart();
  {
    std::lock_guard g(lock_);
    switchingDisplay_ = false;
  }
  if (movePointer) injector_->warpPointer(Point{entry.frame.midX(), entry.frame.midY()});
  sendDisplays();
}

void DisplayFollower::sendDisplays() {
  if (!session_.displaysNegotiated()) return;
  const auto list = listDisplays();
  std::optional<std::uint32_t> current;
  {
    std::lock_guard g(lock_);
    if (display_) current = display_->id;
  }
  if (!current)
    for (const auto& d : list)
      if (d.primary) {
        current = d.id;
        break;
      }
  if (!current) return;
  if (!options_.noFollowPointer) {
    std::vector<Rect> frames;
    for (const auto& d : list) frames.push_back(d.frame);
    injector_->setFollowDisplays(std::move(frames));
  }
  DisplayList message;
  message.current = *current;
  for (const auto& d : list) {
    DisplayInfo info;
    info.id = d.id;
    info.name = d.name;
    info.x = d.frame.minX();
    info.y = d.frame.minY();
    info.width = d.frame.width;
    info.height = d.frame.height;
    info.primary = d.primary;
    if (d.virtualDisplay) info.virtualDisplay = true;
    message.displays.push_back(std::move(info));
  }
  session_.send(ControlMessage::displays(message));
}

// ---------------------------------------------------------------------------------------------
// Watching the screens

void DisplayFollower::watchScreens() {
  VZ_MAIN_THREAD();
  if (screenObserver_) return;
  // X11 reports no change of a monitor set by a client: the catalogue is looked at every poll,
  // and at once when the capture sees its display change. A change of the list, or a streamed
  // display that is not where the stream was started on it (it may have changed before the
  // watch began), has displaysChanged run once.
  screensSeen_ = env_.listDisplays(options_.testDisplays);
  screenObserver_ = std::make_unique<QTimer>();
  screenObserver_->setInterval(env_.poll);
  QObject::connect(screenObserver_.get(), &QTimer::timeout, [this] { lookAtScreens(); });
  screenObserver_->start();
  followChange(false);
}

void DisplayFollower::lookAtScreens() {
  VZ_MAIN_THREAD();
  if (!screenObserver_) return;
  auto now = env_.listDisplays(options_.testDisplays);
  const bool changed = now != screensSeen_;
  screensSeen_ = std::move(now);
  followChange(changed);
}

void DisplayFollower::followChange(bool listChanged) {
  std::lock_guard g(lock_);
  bool changed = listChanged;
  if (!changed && display_)
    for (const auto& d : screensSeen_)
      if (d.id == display_->id && d.frame != display_->frame) changed = true;
  if (!changed || changeQueued_) return;
  changeQueued_ = true;
  sequence_.post([this] {
    {
      std::lock_guard g(lock_);
      changeQueued_ = false;
    }
    displaysChanged();
  });
}

void DisplayFollower::stopWatching() {
  VZ_MAIN_THREAD();
  screenObserver_.reset();
}

void DisplayFollower::displaysChanged() {
  VZ_ON_SEQUENCE(sequence_);
  const auto list = listDisplays();
  auto find = [&](std::uint32_t id) -> std::optional<HostDisplay> {
    for (const auto& d : list)
      if (d.id == id) return d;
    return std::nullopt;
  };
  std::optional<std::uint32_t> extra;
  std::optional<HostDisplay> moved;  // the streamed display, at its new place or size
  bool lost = false;
  // The stream started while no display was listed (a share being made again): its size is no
  // display's, and a change of the one it shows would go unseen.
  bool unchosen = false;
  {
    std::lock_guard g(lock_);
    extra = extraDisplay_;
    unchosen = !display_ && !extra && !list.empty();
    if (display_) {
      const auto now = find(display_->id);
      if (!now && !extra) {
        display_.reset();
        lost = true;
      } else if (now && now->frame != display_->frame) {
        moved = now;
      }
    }
  }
  if (extra && !find(*extra)) {
    hostLog("session: the display of this extra session (" + std::to_string(*extra) + ") is gone");
    return session_.close("the display is no longer there");
  }
  if (lost) session_.forgetRegion();
  const bool streaming = session_.streaming();
  if (lost && streaming) {
    hostLog("session: the streamed display is gone; streaming the main display");
    session_.restart();
    return sendDisplays();
  }
  if (unchosen && streaming) {
    hostLog("session: displays are listed again; streaming the main display");
    session_.restart();
    return sendDisplays();
  }
  if (moved) {
    const auto& f = moved->frame;
    hostLog("session: the streamed display is now " + std::to_string(int(f.width)) + "x" + std::to_string(int(f.height)) +
            " at " + std::to_string(int(f.x)) + "," + std::to_string(int(f.y)) +
            (streaming ? "; restarting the stream" : ""));
    // The restart chooses the display again and takes its new rectangle from the list; while
    // paused, the pointer goes onto it now.
    if (!streaming || !session_.restart()) {
      {
        std::lock_guard g(lock_);
        if (display_ && display_->id == moved->id) display_ = moved;
      }
      injector_->setDesktop(f, moved->pixelSize);
    }
    return sendDisplays();
  }
  if (const auto streamed = display()) {
    injector_->setDesktop(streamed->frame, streamed->pixelSize);
  } else if (const auto source = video_.source()) {
    injector_->setDesktop(source->desktopFrame());
  }
  sendDisplays();
}

// ---------------------------------------------------------------------------------------------
// Following the pointer and the window in use

void DisplayFollower::followPointer(Point point) {
  VZ_ON_SEQUENCE(sequence_);
  const auto list = listDisplays();
  for (const auto& d : list)
    if (d.frame.contains(point)) return switchDisplay(d.id, false, false);
}

void DisplayFollower::noteInput() {
  if (options_.noFollowFocus || !session_.displaysNegotiated()) return;
  {
    std::lock_guard g(lock_);
    if (extraDisplay_) return;
    lastKeyOrClick_ = now();
    focusFollow_.input();
    if (focusTaskRunning_) return;
    focusTaskRunning_ = true;
  }
  // The focused window is asked on the main actor: by the focus task, never by the receive loop.
  session_.spawn([this] {
    const auto displays = listDisplays();
    const bool test = options_.testDisplays > 0;
    const auto focused = MainActor::call<std::optional<FocusFollow::Focus>>(
        [this, &displays, test] { return HostWindows::focused(displays, test, env_.desk.get()); }, std::nullopt);
    {
      std::lock_guard g(lock_);
      focusFollow_.settle(focused);
    }
    watchFocus();
  });
}

void DisplayFollower::queueSwitch(std::uint32_t id, bool movePointer, bool after) {
  sequence_.post([this, id, movePointer, after] { switchDisplay(id, movePointer, after); });
}

bool DisplayFollower::settleOn(std::uint64_t window, std::uint32_t display) {
  std::lock_guard g(lock_);
  const bool elsewhere = !display_ || display_->id != display;
  if (elsewhere) focusFollow_.settle(FocusFollow::Focus{window, display});
  focusFollow_.pick();
  ++picks_;
  return elsewhere;
}

void DisplayFollower::watchFocus() {
  const bool test = options_.testDisplays > 0;
  for (;;) {
    if (env_.focusWait)
      env_.focusWait(kFocusPoll);
    else
      std::this_thread::sleep_for(kFocusPoll);
    const bool ended = session_.ended();
    double since;
    std::uint32_t streamed;
    {
      std::lock_guard g(lock_);
      since = lastKeyOrClick_ ? now() - *lastKeyOrClick_ : 1e9;
      if (!lastKeyOrClick_ || ended || since > 3) {
        focusTaskRunning_ = false;
        return;
      }
      if (!display_) continue;
      streamed = display_->id;
    }
    const auto displays = listDisplays();
    const auto focused = MainActor::call<std::optional<FocusFollow::Focus>>(
        [this, &displays, test] { return HostWindows::focused(displays, test, env_.desk.get()); }, std::nullopt);
    std::optional<std::uint32_t> target;
    std::uint64_t picks;
    {
      std::lock_guard g(lock_);
      target = focusFollow_.observe(focused, streamed, since);
      picks = picks_;
    }
    if (!target) continue;
    const auto shown = *target;
    if (askHost<bool>([shown](DisplayHost& h) { return h.shownElsewhere(shown); }, false)) continue;
    sequence_.run([&] {
      {
        // A pick of the client's waited on the sequence ahead of this switch: it wins.
        std::lock_guard g(lock_);
        if (picks_ != picks) return;
      }
      switchDisplay(*target, true, true);
    });
  }
}

}  // namespace vzhost
