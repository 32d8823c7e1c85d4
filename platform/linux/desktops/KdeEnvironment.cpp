// KDE Plasma: the portals, the data-control clipboard, and the focused window that KWin tells a
// script of the host's.
#include "platform/linux/desktops/Desktops.h"
#include "platform/linux/desktops/PortalEnvironment.h"
#include "platform/linux/desktops/WindowManagers.h"
#include "platform/linux/wayland/KWinFocus.h"

namespace platform::desktops {

namespace {

wayland::DesktopFacts kdeFacts() {
  wayland::DesktopFacts f;
  f.name = "KDE";
  f.motionHonoursStream = false;
  f.pointerWithinWholePoints = true;
  f.smoothScrollSign = -1;
  f.dialog = false;
  f.dataControlClipboard = true;
  return f;
}

class KdeEnvironment final : public PortalEnvironment {
 public:
  explicit KdeEnvironment(std::string reason)
      : PortalEnvironment(std::move(reason), kdeFacts()), focus_(backend().grant()) {}
  bool compositorTellsFocus(std::string*) override { return true; }
  std::optional<FocusedWindow> focusedWindow() override { return focus_.focused(); }
  void hostQuits() override { focus_.close(); }
  std::string windowManager() override { return kKWin; }
  // Plasma's own, above its panel, as it comes.
  std::optional<BannerPlace> bannerPlace() override { return BannerPlace::bottomRight; }
  // KDE Plasma 5.27 makes one only at its screen chooser, at a size of its own, not for a program.
  std::unique_ptr<VirtualMonitor> makeMonitor(const std::string&, std::string* error) override {
    makesMonitors(error);
    return nullptr;
  }
  bool makesMonitors(std::string* why) override {
    if (why)
      *why = "KDE Plasma's portal makes a virtual output only when the local user picks \"New Virtual Output\" at "
             "its screen chooser, at a size of its own, and the host does not ask for one there";
    return false;
  }

 private:
  wayland::KWinFocus focus_;
};

}  // namespace

std::shared_ptr<DesktopEnvironment> makeKde(std::string reason) {
  return std::make_shared<KdeEnvironment>(std::move(reason));
}

}  // namespace platform::desktops
