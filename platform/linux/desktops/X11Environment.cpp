// The X server's desktop: RandR, MIT-SHM and XTest on one display, nothing asked of anyone.
#include "platform/linux/desktops/Desktops.h"
#include "platform/linux/UinputPenTablet.h"
#include "platform/linux/desktops/KeptClipboard.h"
#include "platform/linux/desktops/WindowListGestures.h"
#include "platform/linux/x11/X11Desktop.h"

namespace platform::desktops {

namespace {

class X11Environment final : public DesktopEnvironment {
 public:
  X11Environment(std::string display, std::string reason)
      : display_(std::move(display)), reason_(std::move(reason)), grant_(x11::grant(display_)) {}

  std::shared_ptr<ScreenPermission> grant() override { return grant_; }
  std::shared_ptr<DesktopScreen> screen() override { return x11::openScreen(display_); }
  std::unique_ptr<DesktopPointer> pointer() override { return x11::openPointer(display_); }
  std::unique_ptr<DesktopInput> input() override { return x11::openInput(display_); }
  std::unique_ptr<DesktopGestures> gestures() override {
    return windowListGestures(display_, {}, "rotation has no X11 counterpart");
  }
  std::shared_ptr<Clipboard> clipboard(std::string* why) override {
    return clipboard_.get([&](std::string*) { return x11::openClipboard(display_); }, why);
  }
  bool lendsClipboard(std::string*) override { return true; }
  std::unique_ptr<DesktopWindows> windows() override { return x11::openWindows(display_); }
  bool listsWindows() override { return true; }
  bool compositorTellsFocus(std::string* why) override {
    if (why) *why = "the X server's window list tells the focused window";
    return false;
  }
  std::optional<FocusedWindow> focusedWindow() override { return std::nullopt; }
  std::unique_ptr<MonitorBlanking> covers(const std::string& stateFolder, std::string* why) override {
    return x11::openBlanking(display_, stateFolder, why);
  }
  std::unique_ptr<InputRecorder> recorder(std::string* why) override { return x11::openRecorder(display_, why); }
  std::unique_ptr<VirtualMonitor> makeMonitor(const std::string& name, std::string* error) override {
    return x11::makeMonitor(display_, name, error);
  }
  bool makesMonitors(std::string*) override { return true; }
  std::unique_ptr<PenTablet> penTablet(std::string* why) override { return openUinputPenTablet(why); }
  // The notification services usually run beside an X window manager (dunst, xfce4-notifyd)
  // show them at the top right.
  std::optional<BannerPlace> bannerPlace() override { return BannerPlace::topRight; }
  std::string windowManager() override { return {}; }
  std::vector<std::string> introduction(ScreenPermission&) override { return {"desktop: X11 (" + reason_ + ")"}; }

 private:
  const std::string display_;
  const std::string reason_;
  const std::shared_ptr<ScreenPermission> grant_;  // the one the host's input mode is set on
  KeptClipboard clipboard_;
};

}  // namespace

std::shared_ptr<DesktopEnvironment> makeX11(const std::string& display, std::string reason) {
  return std::make_shared<X11Environment>(display, std::move(reason));
}

}  // namespace platform::desktops
