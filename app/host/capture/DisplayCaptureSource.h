#pragma once
// Capture of one display of the desktop (a monitor as its screen lists it: a RandR monitor of the
// X root window, or a monitor the Wayland grant shares) through the desktop object's screen,
// paced to the asked frame rate on the source's own thread, at the display's own pixel size (the
// encoder scales). The cursor is never drawn. Only change is delivered: between frames the thread
// sleeps on the screen until it reports a change in the captured rectangle (X Damage; on Wayland
// a new frame of the monitor's stream) or of the monitors (RandR; on Wayland a new layout of the
// shared streams), and a still screen delivers nothing; refresh() hands on the last picture again,
// marked unchanged. The capture follows its display when the desktop moves or resizes it, says so
// at once (onDisplayChange), and looks at the monitors once a second for changes the desktop does
// not report.
// One screen per source (on X11 a connection of its own), for the capture and every question
// about its display.
// This capture has no HDR: hdr() is false whatever was wanted.
// A first start tries five times (0, 0.25, 0.75, 1.75, 3.75 s); when a running capture fails
// (the monitor or the desktop went away) it restarts and keeps trying every 5 seconds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/host/capture/CaptureSource.h"
#include "platform/DesktopEnvironment.h"
#include "platform/DesktopScreen.h"
#include "platform/ScreenPermission.h"

namespace vzhost {

class PacedThread;

class DisplayCaptureSource final : public CaptureSource {
 public:
  // The capture of a monitor of `desktop`, waiting for its grant. `hdr` is what the client wanted.
  DisplayCaptureSource(std::uint32_t displayID, bool hdr, bool fullChroma,
                       std::shared_ptr<platform::DesktopEnvironment> desktop);
  ~DisplayCaptureSource() override;

  std::string name() const override { return "display"; }
  std::optional<double> contentAspect() const override;
  zuzoze::Rect desktopFrame() const override;
  void start(int width, int height, int fps, FrameSink& sink) override;
  void resize(int width, int height) override;
  void stop() override;
  std::optional<zuzoze::Size> contentPixels() const override;
  void setRegion(const std::optional<zuzoze::StreamRegion>& region, int width, int height) override;
  bool hdr() const override { return false; }
  void refresh() override;
  bool fullChroma() const override { return fullChroma_; }
  void onDisplayChange(std::function<void()> changed) override;
  bool awaitsApproval() const override;
  bool awaitApproval(std::chrono::milliseconds limit) override;
  std::string awaitedFor() const override;
  std::string waitingSentence() const override;
  std::string approvalOutcome() const override;
  std::uint32_t displayID() const { return displayID_; }
  // Ticks of the capture thread so far, each one wake-up; for tests.
  std::uint64_t ticks() const { return ticks_; }
  // Waits between attempts; tests shorten them.
  static std::chrono::milliseconds retryDelay(int attempt, bool keepTrying);

 private:
  struct Stream;
  std::optional<platform::MonitorInfo> monitor() const;
  std::optional<platform::MonitorInfo> chooseMonitor(const std::vector<platform::MonitorInfo>& all) const;
  // The source's screen, opened on first use; screenLock_ held.
  std::shared_ptr<platform::DesktopScreen> screenLocked() const;
  void startLoop(bool keepTrying);
  std::unique_ptr<Stream> makeStream();
  void tick(Stream& s);
  // How long the thread may sleep after a tick when nothing happens.
  int restMillis(const Stream& s) const;
  void wakeThread();
  static constexpr std::chrono::seconds kLookEvery{1};
  void streamFailed(const std::string& why);

  const std::uint32_t displayID_;
  const bool fullChroma_;
  const std::shared_ptr<platform::DesktopEnvironment> desktop_;
  const std::shared_ptr<platform::ScreenPermission> grant_;
  std::atomic<std::uint64_t> ticks_{0};

  // Guards the screen; never taken while lock_ is held (lock_ may be taken inside it).
  mutable std::mutex screenLock_;
  mutable std::shared_ptr<platform::DesktopScreen> screen_;

  mutable std::mutex lock_;
  std::optional<zuzoze::StreamRegion> region_;
  int width_ = 0, height_ = 0, fps_ = 60;
  bool fresh_ = true;  // the next tick grabs whether or not damage was reported
  bool resend_ = false;  // the next tick hands on the last picture when nothing changed
  FrameSink* sink_ = nullptr;  // while started
  std::function<void()> displayChanged_;
  std::unique_ptr<Stream> stream_;
  bool starting_ = false;
  std::condition_variable stopped_;
  bool restarting_ = false;
  std::thread restarter_;  // joined by the next restart or the destructor
};

}  // namespace vzhost
