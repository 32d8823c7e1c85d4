// A wlroots compositor (sway and its kin): the portals, whose chooser picks the output itself and
// which take no remote input, the data-control clipboard, and the focused window from the
// compositor's foreign-toplevel list while the grant stands.
#include <mutex>

#include "platform/linux/desktops/Desktops.h"
#include "platform/linux/desktops/PortalEnvironment.h"
#include "platform/linux/wayland/ToplevelFocus.h"

namespace platform::desktops {

namespace {

wayland::DesktopFacts wlrootsFacts() {
  wayland::DesktopFacts f;
  f.name = "wlroots";
  f.dialog = f.castDialog = false;
  f.dataControlClipboard = true;
  return f;
}

class WlrootsEnvironment final : public PortalEnvironment {
 public:
  explicit WlrootsEnvironment(std::string reason) : PortalEnvironment(std::move(reason), wlrootsFacts()) {}
  std::unique_ptr<VirtualMonitor> makeMonitor(const std::string&, std::string* error) override {
    makesMonitors(error);
    return nullptr;
  }
  bool makesMonitors(std::string* why) override {
    if (why) *why = "the desktop offers no way to make one that the host uses";
    return false;
  }
  // Told until the compositor is found to keep no list; then the X server's windows serve.
  bool compositorTellsFocus(std::string* why) override { return focus().tells(why); }
  // It has no service of its own; the ones run beside it (mako, dunst) show them at the top right.
  std::optional<BannerPlace> bannerPlace() override { return BannerPlace::topRight; }
  std::optional<FocusedWindow> focusedWindow() override { return focus().focused(); }

 private:
  wayland::GrantedToplevelFocus& focus() {
    std::call_once(made_, [&] { focus_ = std::make_unique<wayland::GrantedToplevelFocus>(grant(), backend().link()); });
    return *focus_;
  }
  std::once_flag made_;
  std::unique_ptr<wayland::GrantedToplevelFocus> focus_;
};

}  // namespace

std::shared_ptr<DesktopEnvironment> makeWlroots(std::string reason) {
  return std::make_shared<WlrootsEnvironment>(std::move(reason));
}

}  // namespace platform::desktops
