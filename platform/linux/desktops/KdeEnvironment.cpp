// KDE Plasma: the portals, the data-control clipboard, and the focused window that KWin tells a
// script of the host's.
#include "platform/linux/desktops/Desktops.h"
#include "platform/linux/desktops/PortalEnvironment.h"
#include "platform/linux/wayland/KWinFocus.h"

namespace platform::desktops {

namespace {

class KdeEnvironment final : public PortalEnvironment {
 public:
  using PortalEnvironment::PortalEnvironment;
  bool compositorTellsFocus(std::string* why) override { return wayland::kwinTellsFocus(why); }
  std::optional<FocusedWindow> focusedWindow() override { return wayland::kwinFocusedWindow(); }
  std::string windowManager() override { return "KWin"; }
};

}  // namespace

std::shared_ptr<DesktopEnvironment> makeKde(std::string reason) {
  return std::make_shared<KdeEnvironment>(std::move(reason));
}

}  // namespace platform::desktops
