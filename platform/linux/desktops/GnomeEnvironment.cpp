// GNOME: the portals, and its compositor's own sessions beside them (a made monitor, its
// clipboard); its shell is the window manager.
#include "platform/linux/desktops/Desktops.h"
#include "platform/linux/desktops/PortalEnvironment.h"
#include "platform/linux/desktops/WindowManagers.h"

namespace platform::desktops {

namespace {

wayland::DesktopFacts gnomeFacts() {
  wayland::DesktopFacts f;
  f.name = "GNOME";
  f.places = wayland::DesktopFacts::Places::displayConfig;
  f.compositorSessions = true;
  f.motionDividedByScale = true;
  return f;
}

class GnomeEnvironment final : public PortalEnvironment {
 public:
  explicit GnomeEnvironment(std::string reason) : PortalEnvironment(std::move(reason), gnomeFacts()) {}
  bool compositorTellsFocus(std::string* why) override {
    if (why) *why = "GNOME tells no program which window is focused (without an extension of its shell)";
    return false;
  }
  // Its overview keys come through the grant's keyboard.
  std::string windowManager() override { return kGnomeShell; }
  // The shell shows them itself, below its top bar.
  std::optional<BannerPlace> bannerPlace() override { return BannerPlace::topCentre; }
};

}  // namespace

std::shared_ptr<DesktopEnvironment> makeGnome(std::string reason) {
  return std::make_shared<GnomeEnvironment>(std::move(reason));
}

}  // namespace platform::desktops
