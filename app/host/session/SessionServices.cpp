#include "app/host/session/SessionServices.h"

#include <QBuffer>
#include <QPainter>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "app/host/capture/CursorTracker.h"
#include "app/host/common/HostLog.h"
#include "app/host/common/MainActor.h"
#include "app/host/services/ClipboardWatcher.h"
#include "app/host/services/HostWindows.h"
#include "app/host/services/TextFocusWatcher.h"
#include "app/host/session/DisplayFollower.h"
#include "kit/protocol/Feature.h"
#include "base/ThreadRole.h"

namespace vzhost {

using namespace zuzoze;

SessionServices::SessionServices(std::shared_ptr<LinkSession> link, HostOptions options, Environment environment,
                                 std::shared_ptr<InputInjector> injector, VideoStream& video,
                                 DisplayFollower& follower, ServiceOwner& owner)
    : link_(std::move(link)),
      options_(std::move(options)),
      env_(std::move(environment)),
      injector_(std::move(injector)),
      video_(video),
      follower_(follower),
      owner_(owner) {}

// The preview tasks touch the services only while they hold the session, which no one does now.
SessionServices::~SessionServices() {
  std::lock_guard g(lock_);
  if (previewCancel_) *previewCancel_ = true;
}

std::vector<HostDisplay> SessionServices::listDisplays() { return follower_.listDisplays(); }

// ---------------------------------------------------------------------------------------------
// Cursor, clipboard and text focus (main actor)

void SessionServices::startWatching() {
  VZ_MAIN_THREAD();
  std::weak_ptr<void> weak = owner_.keep();
  if (owner_.negotiated(Feature::clipboard) && !clipboard_) {
    clipboard_ = std::make_shared<ClipboardWatcher>(env_.desktop->clipboard(nullptr));
    clipboard_->start([this, weak](const ClipboardContent& content) {
      if (auto held = weak.lock()) owner_.send(ControlMessage::clipboard(content));
    });
  }
  if (env_.watchTextFocus && !focusWatcher_) {
    focusWatcher_ = std::make_shared<TextFocusWatcher>();
    focusWatcher_->start([this, weak](bool focused) {
      if (auto held = weak.lock()) owner_.send(ControlMessage::textFocus(focused));
    });
  }
  if (!env_.watchCursor || cursorTracker_) return;
  auto tracker = std::make_shared<CursorTracker>(env_.desktop);
  // The streamed display's rectangle as the session follows it; while the video is paused the
  // main display, looked up at most once a second (through the session's catalogue).
  auto paused = std::make_shared<std::pair<Rect, std::optional<std::chrono::steady_clock::time_point>>>();
  tracker->desktopProvider = [this, weak, paused]() -> Rect {
    if (auto held = weak.lock()) {
      if (video_.source()) return injector_->desktop();
      const auto now = std::chrono::steady_clock::now();
      if (!paused->second || now - *paused->second >= std::chrono::seconds(1))
        *paused = {follower_.mainDisplayBounds(), now};
      return paused->first;
    }
    return Rect{0, 0, 1920, 1080};
  };
  std::weak_ptr<InputInjector> injector = injector_;
  tracker->positionProvider = [injector]() -> Point {
    if (auto i = injector.lock()) return i->cursorPositionForClient();
    return {};
  };
  tracker->start(
      [this, weak](const DatagramMessage& message) {
        auto held = weak.lock();
        if (!held) return;
        Datagram datagram;
        {
          std::lock_guard g(lock_);
          datagram = sequencer_.make(message);
        }
        link_->sendDatagram(datagram.encoded());
      },
      [this, weak](const CursorShape& shape) {
        if (auto held = weak.lock()) owner_.send(ControlMessage::cursorShape(shape));
      });
  cursorTracker_ = std::move(tracker);
}

void SessionServices::stopWatching() {
  VZ_MAIN_THREAD();
  if (cursorTracker_) cursorTracker_->stop();
  cursorTracker_.reset();
  if (clipboard_) clipboard_->stop();
  clipboard_.reset();
  if (focusWatcher_) focusWatcher_->stop();
  focusWatcher_.reset();
}

void SessionServices::forgetCursor() {
  VZ_MAIN_THREAD();
  if (cursorTracker_) cursorTracker_->forget();
}

void SessionServices::receiveClipboard(const ClipboardContent& content) {
  // Trust may open the desktop's input connection (asked again once a second while it is
  // missing): this runs on the input thread, never the receive thread.
  auto held = owner_.keep();
  if (!held) return;
  if (!injector_->injects()) {
    hostLog("input (" + injector_->effectiveModeName() + ", not injected): clipboard text, " +
            std::to_string(content.text.size()) + " bytes");
    return;
  }
  // Queued, not waited for: the desktop's clipboard answers on the main thread.
  MainActor::post([this, held, content] {
    if (clipboard_) clipboard_->receive(content);
  });
}

// ---------------------------------------------------------------------------------------------
// Windows

void SessionServices::listWindows() { windowWork(nullptr, std::chrono::milliseconds(0)); }

// The window calls hold what they read (the desk, the displays), not the services: the main
// actor may run one after its caller stopped waiting.
void SessionServices::sendWindows() {
  const auto displays = listDisplays();
  const bool test = options_.testDisplays > 0;
  auto windows = MainActor::call<std::vector<WindowInfo>>(
      [desk = env_.desk, displays, test] { return HostWindows::list(displays, test, desk.get()); }, {});
  owner_.send(ControlMessage::windows(WindowList{std::move(windows)}));
}

void SessionServices::windowJob(std::function<void()> job) {
  {
    std::lock_guard g(lock_);
    if (ended_) return;
    if (windowJobsWaiting_ >= 32) {
      if (!std::exchange(windowJobsDropped_, true))
        hostLog("session: the client asks for windows faster than they are answered; some requests are dropped");
      return;
    }
    ++windowJobsWaiting_;
  }
  work_.post([this, job = std::move(job)] {
    job();
    std::lock_guard g(lock_);
    if (--windowJobsWaiting_ == 0) windowJobsDropped_ = false;
  });
}

bool SessionServices::pause(std::chrono::milliseconds duration) {
  std::unique_lock l(lock_);
  return !endedChanged_.wait_for(l, duration, [&] { return ended_; });
}

// A window action waits for the main thread, then for the desktop to show its outcome, before
// the new list goes out, and the list itself is read on the main thread: on the services'
// sequence, in the order asked, so that the session's receive loop (input, pings) goes on
// meanwhile. The list goes out after `settle` unless the session ended meanwhile.
void SessionServices::windowWork(std::function<void()> act, std::chrono::milliseconds settle) {
  windowJob([this, act = std::move(act), settle] {
    if (act) act();
    if (settle.count() > 0 && !pause(settle)) return;
    sendWindows();
  });
}

void SessionServices::selectWindow(std::uint64_t id) {
  windowWork(
      [this, id] {
        const auto displays = listDisplays();
        const bool test = options_.testDisplays > 0;
        const auto raised = MainActor::call<std::optional<std::uint32_t>>(
            [desk = env_.desk, displays, test, id] { return HostWindows::raise(id, displays, test, desk.get()); },
            std::nullopt);
        hostLog("session: window " + std::to_string(id) + " " + (raised ? "brought to the front" : "is not there"));
        if (raised && follower_.settleOn(id, *raised)) follower_.queueSwitch(*raised, true, true);
      },
      std::chrono::milliseconds(250));
}

void SessionServices::actOnWindow(const WindowAction& action) {
  windowWork(
      [this, action] {
        const auto displays = listDisplays();
        const bool test = options_.testDisplays > 0;
        const auto outcome = MainActor::call<std::string>(
            [desk = env_.desk, displays, test, action] {
              return HostWindows::act(action.action, action.id, displays, test, desk.get());
            },
            "the host is stopping");
        hostLog("session: window " + std::to_string(action.id) + " " +
                (action.action == WindowAction::Kind::close ? "close" : "minimize") + ": " + outcome);
      },
      std::chrono::milliseconds(400));
}

// The previews are made one after the other, in the order asked, with the window work: the
// windows (fake or real) are read on the main thread, which changes them; the JPEG is made here.
void SessionServices::previewWindow(const WindowPreviewRequest& request) {
  const int edge = static_cast<int>(request.edge());
  const auto id = request.id;
  const bool test = options_.testDisplays > 0;
  windowJob([this, id, edge, test] {
    const auto displays = listDisplays();
    const QImage picture = MainActor::call<QImage>(
        [desk = env_.desk, displays, id, edge, test] {
          return WindowPreviewer::picture(id, edge, displays, test, desk.get());
        },
        {});
    owner_.send(ControlMessage::windowPreview(WindowPreviewer::answer(id, picture)));
  });
}

// ---------------------------------------------------------------------------------------------
// Display previews

// The preview itself in grey, pixel for pixel: a 64 x 40 sample of a whole display misses a
// clock, a progress bar or a new line of text, which a user watching the small picture expects
// to see move. A still display still gives the same bytes, pass after pass.
std::vector<std::uint8_t> SessionServices::fingerprint(const QImage& picture) {
  const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
  std::vector<std::uint8_t> out(std::size_t(grey.width()) * std::size_t(grey.height()));
  for (int y = 0; y < grey.height(); ++y)
    std::memcpy(out.data() + std::size_t(y) * grey.width(), grey.constScanLine(y), grey.width());
  return out;
}

bool SessionServices::fingerprintChanged(const std::vector<std::uint8_t>& known, const std::vector<std::uint8_t>& now) {
  if (known.size() != now.size()) return true;
  for (std::size_t i = 0; i < known.size(); ++i)
    if (std::abs(int(known[i]) - int(now[i])) > 10) return true;
  return false;
}

// The task before is cancelled, not waited for: it may be making a picture, and the receive loop
// goes on. The new task waits for it to end instead, so two never send at once; each touches the
// services only while it holds the session.
void SessionServices::setPreviews(const DisplayPreviewRequest& request) {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_future<void> previous;
  auto ended = std::make_shared<std::promise<void>>();
  {
    std::lock_guard g(lock_);
    if (previewCancel_) *previewCancel_ = true;
    previewCancel_.reset();
    if (!request.enabled || ended_) return;
    cancel = previewCancel_ = std::make_shared<std::atomic<bool>>(false);
    previous = std::exchange(previewChain_, ended->get_future().share());
  }
  const int width = static_cast<int>(request.effectiveMaxWidth());
  const auto interval = std::chrono::milliseconds(request.effectiveIntervalMs());
  std::weak_ptr<void> weak = owner_.keep();
  std::thread([this, weak, cancel, previous, ended, width, interval] {
    struct Ended {
      std::shared_ptr<std::promise<void>> promise;
      ~Ended() { promise->set_value(); }
    } said{ended};
    if (previous.valid()) previous.wait();
    std::map<std::uint32_t, std::vector<std::uint8_t>> known;
    while (!*cancel) {
      {
        auto held = weak.lock();
        if (!held) return;
        {
          std::lock_guard g(lock_);
          if (ended_) return;
        }
        for (const auto& display : listDisplays()) {
          if (*cancel) break;
          // Opening a real display would wait for the sharing dialog, which the stream waits for.
          if (display.isReal && env_.displays->sharingAwaited()) continue;
          const QImage picture = env_.displays->picture(display, width);
          if (picture.isNull()) continue;
          auto print = fingerprint(picture);
          auto it = known.find(display.id);
          if (it != known.end() && !fingerprintChanged(it->second, print)) continue;
          auto jpeg = DisplayPreviewer::jpeg(picture, 0.45);
          if (!jpeg) continue;
          known[display.id] = std::move(print);
          owner_.send(ControlMessage::displayPreview(DisplayPreview{display.id, picture.width(), picture.height(), *jpeg}));
        }
      }
      // Sleep in short steps so a cancel is seen soon.
      const auto until = std::chrono::steady_clock::now() + interval;
      while (!*cancel && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
}

// ---------------------------------------------------------------------------------------------
// Sound and microphone

// Opening the sound server may wait for its answer (up to its time limit): on the services'
// sequence, one job for however many wishes came meanwhile.
void SessionServices::wish(Wish& wish, bool on, void (SessionServices::*apply)()) {
  std::lock_guard g(lock_);
  wish.on = on;
  if (ended_ || std::exchange(wish.queued, true)) return;
  work_.post([this, apply] { (this->*apply)(); });
}

void SessionServices::setSound(bool on) { wish(soundWish_, on, &SessionServices::applySound); }

void SessionServices::applySound() {
  std::shared_ptr<ComputerSound> sound;
  bool on, saver;
  {
    std::lock_guard g(lock_);
    soundWish_.queued = false;
    on = soundWish_.on;
    saver = dataSaver_;
    sound = sound_;
  }
  if (sound && on) return;
  if (!sound && !on) return;
  if (sound) {
    {
      std::lock_guard g(lock_);
      sound_.reset();
    }
    sound->stop();
    hostLog("session: this computer's sound off");
    return owner_.changed();
  }
  std::weak_ptr<LinkSession> link = link_;
  std::shared_ptr<ComputerSound> made;
  try {
    made = env_.sound->makeSound(options_.testSound, saver ? 32000 : 96000, [link](const Bytes& packet) {
      if (auto l = link.lock()) l->sendDatagram(packet);
    });
  } catch (const std::exception& e) {
    hostLog(std::string("session: this computer's sound cannot be sent: ") + e.what());
    return owner_.changed();
  }
  {
    std::lock_guard g(lock_);
    sound_ = made;
    // The data saver may have changed while it was made.
    if (dataSaver_ != saver) made->setBitrate(dataSaver_ ? 32000 : 96000);
  }
  try {
    made->start();
    hostLog("session: this computer's sound on");
  } catch (const std::exception& e) {
    {
      std::lock_guard g(lock_);
      if (sound_ == made) sound_.reset();
    }
    hostLog(std::string("session: this computer's sound cannot be sent: ") + e.what());
  }
  owner_.changed();
}

void SessionServices::setDataSaver(bool on) {
  std::shared_ptr<ComputerSound> sound;
  {
    std::lock_guard g(lock_);
    dataSaver_ = on;
    sound = sound_;
  }
  if (sound) sound->setBitrate(on ? 32000 : 96000);
}

void SessionServices::setMicrophone(bool on) { wish(microphoneWish_, on, &SessionServices::applyMicrophone); }

void SessionServices::applyMicrophone() {
  std::shared_ptr<MicOutput> mic;
  bool on;
  {
    std::lock_guard g(lock_);
    microphoneWish_.queued = false;
    on = microphoneWish_.on;
    mic = microphone_;
  }
  if ((mic && on) || (!mic && !on)) return;
  if (mic) {
    {
      std::lock_guard g(lock_);
      microphone_.reset();
    }
    mic->stop();
    hostLog("session: the client's microphone off");
  } else if (auto device = env_.sound->micOutput(options_.micDevice)) {
    try {
      std::shared_ptr<MicOutput> made = env_.sound->makeMicOutput(*device);
      {
        std::lock_guard g(lock_);
        microphone_ = made;
      }
      hostLog("session: the client's microphone is played into " + device->name);
    } catch (const std::exception& e) {
      hostLog(std::string("session: the client's microphone cannot be played: ") + e.what());
    }
  }
  owner_.changed();
}

void SessionServices::receiveMicrophone(const SoundPacket& packet) {
  auto mic = microphone();
  if (!mic) return;
  mic->receiver().push(packet);
  if (++mic->packets == 1) hostLog("sound: the client's microphone is arriving");
}

bool SessionServices::soundOn() const {
  std::lock_guard g(lock_);
  return sound_ != nullptr;
}

std::shared_ptr<MicOutput> SessionServices::microphone() const {
  std::lock_guard g(lock_);
  return microphone_;
}

// ---------------------------------------------------------------------------------------------
// The end

void SessionServices::end() {
  std::shared_future<void> previews;
  {
    std::lock_guard g(lock_);
    ended_ = true;
    if (previewCancel_) *previewCancel_ = true;
    previewCancel_.reset();
    previews = previewChain_;
  }
  endedChanged_.notify_all();
  // The session's end waits for the job and the picture under way: nothing goes out after it.
  work_.close();
  if (previews.valid()) previews.wait();
  std::shared_ptr<ComputerSound> sound;
  std::shared_ptr<MicOutput> mic;
  {
    std::lock_guard g(lock_);
    sound = std::move(sound_);
    mic = std::move(microphone_);
  }
  if (sound) sound->stop();
  if (mic) mic->stop();
}

void SessionServices::afterQueued(std::function<void()> then) { work_.post(std::move(then)); }

}  // namespace vzhost
