// The session's roles on this computer: its displays, clock, sound, name and privacy covers.
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app/host/capture/DisplayCaptureSource.h"
#include "app/host/capture/ScreenApproval.h"
#include "app/host/common/HostLog.h"
#include "app/host/services/ScreenCovers.h"
#include "app/host/session/StreamingSession.h"
#include "kit/link/tcp/LocalAddress.h"
#include "kit/media/WallClock.h"
#include "platform/DesktopEnvironment.h"

namespace vzhost {

using namespace zuzoze;

namespace {

class SystemDisplays final : public SessionDisplays {
 public:
  // One connection for the session's questions about the displays, however often it asks.
  explicit SystemDisplays(std::shared_ptr<platform::DesktopEnvironment> desktop)
      : desktop_(std::move(desktop)), grant_(desktop_->grant()), catalog_(DisplayCatalog::open(desktop_)) {}
  std::vector<HostDisplay> list(int testDisplays) override { return catalog_->list(testDisplays); }
  std::shared_ptr<CaptureSource> source(std::uint32_t displayID, bool hdr, bool fullChroma) override {
    return std::make_shared<DisplayCaptureSource>(displayID, hdr, fullChroma, desktop_);
  }
  QImage picture(const HostDisplay& display, int maxWidth) override {
    return DisplayPreviewer::picture(display, maxWidth, *desktop_);
  }
  bool sharingAwaited() override { return screenApproval::awaited(*grant_); }

 private:
  const std::shared_ptr<platform::DesktopEnvironment> desktop_;
  const std::shared_ptr<platform::ScreenPermission> grant_;
  const std::shared_ptr<DisplaySet> catalog_;
};

class SystemClock final : public SessionClock {
 public:
  double uptime() override { return uptimeSeconds(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  std::int64_t wallMicros() override { return WallClock::nowMicros(); }
};

class SystemSound final : public SessionSound {
 public:
  std::optional<OutputDevice> micOutput(const std::optional<std::string>& name) override {
    return SoundDevices::micOutput(name);
  }
  std::unique_ptr<MicOutput> makeMicOutput(const OutputDevice& device) override {
    return std::make_unique<MicOutput>(device);
  }
  std::unique_ptr<ComputerSound> makeSound(bool testTone, int bitrate, SoundSend send) override {
    if (testTone) return std::make_unique<TestToneSound>(bitrate, std::move(send));
    return std::make_unique<SystemSoundCapture>(bitrate, std::move(send));
  }
};

class SystemIdentity final : public HostIdentity {
 public:
  std::string hostName() override {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "computer";
    return name;
  }
  std::optional<WakeInfo> wakeInfo() override { return LocalAddress::wakeInfo(); }
};

class SystemCovers final : public PrivacyCovers {
 public:
  bool canCover() override { return ScreenCovers::canCover(); }
  bool begin(bool dryRun) override { return ScreenCovers::begin(dryRun); }
  void end() override { ScreenCovers::end(); }
  void otherSessionEnded() override { ScreenCovers::otherSessionEnded(); }
};

}  // namespace

StreamingSession::Environment StreamingSession::Environment::system(
    std::shared_ptr<platform::DesktopEnvironment> desktop) {
  Environment e;
  e.desktop = desktop;
  e.desk = std::make_shared<HostWindows::Desk>(desktop);
  e.windows = desktop->listsWindows();
  // A desktop may lend its clipboard only where its compositor has a way.
  std::string noClipboard;
  e.watchClipboard = desktop->lendsClipboard(&noClipboard);
  if (!e.watchClipboard) {
    static std::once_flag logged;
    std::call_once(logged, [&] { hostLog("clipboard: not offered (" + noClipboard + ")"); });
  }
  e.makesDisplays = desktop->makesMonitors(nullptr);
  e.displays = std::make_shared<SystemDisplays>(std::move(desktop));
  e.clock = std::make_shared<SystemClock>();
  e.sound = std::make_shared<SystemSound>();
  e.identity = std::make_shared<SystemIdentity>();
  e.covers = std::make_shared<SystemCovers>();
  return e;
}

}  // namespace vzhost
