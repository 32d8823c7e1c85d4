#pragma once
// A desktop object a test sets by hand: the grant it is given, and no other role (each absent
// with a reason), so that nothing a test makes with it reaches a real desktop.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/DesktopEnvironment.h"

namespace platform {

class FakeDesktop final : public DesktopEnvironment {
 public:
  explicit FakeDesktop(std::shared_ptr<ScreenPermission> grant) : grant_(std::move(grant)) {}

  std::shared_ptr<ScreenPermission> grant() override { return grant_; }
  std::shared_ptr<DesktopScreen> screen() override { return nullptr; }
  std::unique_ptr<DesktopPointer> pointer() override { return nullptr; }
  std::unique_ptr<DesktopInput> input() override { return nullptr; }
  std::unique_ptr<DesktopGestures> gestures() override { return nullptr; }
  std::shared_ptr<Clipboard> clipboard(std::string* why) override { return none(why); }
  bool lendsClipboard(std::string* why) override { return none(why), false; }
  std::unique_ptr<DesktopWindows> windows() override { return nullptr; }
  bool listsWindows() override { return false; }
  bool compositorTellsFocus(std::string* why) override { return none(why), false; }
  std::optional<FocusedWindow> focusedWindow() override { return std::nullopt; }
  std::unique_ptr<MonitorBlanking> covers(const std::string&, std::string* why) override { return none(why); }
  std::unique_ptr<InputRecorder> recorder(std::string* why) override { return none(why); }
  std::unique_ptr<VirtualMonitor> makeMonitor(const std::string&, std::string* error) override { return none(error); }
  bool makesMonitors(std::string* why) override { return none(why), false; }
  std::unique_ptr<PenTablet> penTablet(std::string* why) override { return none(why); }
  std::optional<BannerPlace> bannerPlace() override { return std::nullopt; }
  std::string windowManager() override { return {}; }
  std::vector<std::string> introduction(ScreenPermission& grant) override {
    return {"desktop: " + grant.desktopName() + " (a test's)"};
  }

 private:
  static std::nullptr_t none(std::string* why) {
    if (why) *why = "the test desktop has none";
    return nullptr;
  }
  const std::shared_ptr<ScreenPermission> grant_;
};

}  // namespace platform
