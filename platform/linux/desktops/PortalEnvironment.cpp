#include "platform/linux/desktops/PortalEnvironment.h"

#include <cstdlib>
#include <sstream>

#include "platform/linux/desktops/Desktops.h"
#include "platform/linux/desktops/WindowListGestures.h"
#include "platform/linux/wayland/MutterVirtualMonitor.h"
#include "platform/linux/wayland/PortalSession.h"
#include "platform/linux/x11/X11Desktop.h"

namespace platform::desktops {

std::shared_ptr<ScreenPermission> PortalEnvironment::grant() { return backend_.grant(); }
std::shared_ptr<DesktopScreen> PortalEnvironment::screen() { return backend_.openScreen(); }
std::unique_ptr<DesktopPointer> PortalEnvironment::pointer() { return backend_.openPointer(); }
std::unique_ptr<DesktopInput> PortalEnvironment::input() { return backend_.openInput(); }
// The compositor's own keys; its overview by the name XWayland's window manager gives, else its own.
std::unique_ptr<DesktopGestures> PortalEnvironment::gestures() {
  return windowListGestures({}, windowManager(), "rotation has no counterpart in the portal's input");
}
std::shared_ptr<Clipboard> PortalEnvironment::clipboard(std::string* why) {
  return clipboard_.get([this](std::string* none) { return backend_.openClipboard(none); }, why);
}
// Lent only where the compositor has a way; the one clipboard says whether it has.
bool PortalEnvironment::lendsClipboard(std::string* why) { return clipboard(why) != nullptr; }
// The X server's windows: those of XWayland.
std::unique_ptr<DesktopWindows> PortalEnvironment::windows() { return x11::openWindows({}); }
std::unique_ptr<InputRecorder> PortalEnvironment::recorder(std::string* why) { return x11::openRecorder({}, why); }

bool PortalEnvironment::compositorTellsFocus(std::string* why) {
  if (why) *why = "the host reads the focused window only on KDE Plasma and wlroots compositors among the Wayland desktops";
  return false;
}

// A device of the host's own would reach the desktop past its sharing grant (and on after a
// Stop): the pen goes through the grant's pointer only.
std::unique_ptr<PenTablet> PortalEnvironment::penTablet(std::string* why) {
  if (why) *why = "the desktop takes remote input only through its sharing grant, which has no pen";
  return nullptr;
}

std::unique_ptr<MonitorBlanking> PortalEnvironment::covers(const std::string&, std::string* why) {
  if (why) *why = "no Wayland desktop lets a program blank its monitors without blanking the shared screen";
  return nullptr;
}

std::unique_ptr<VirtualMonitor> PortalEnvironment::makeMonitor(const std::string&, std::string* error) {
  return backend_.makeMonitor(error);
}
bool PortalEnvironment::makesMonitors(std::string* why) {
  const bool has = wayland::MutterMonitors::available();
  if (!has && why) *why = "the desktop offers no way to make one that the host uses";
  return has;
}

std::vector<std::string> PortalEnvironment::introduction(ScreenPermission& grant) {
  std::vector<std::string> lines{"desktop: Wayland (" + reason_ + "): " + grant.means() +
                                 "; not offered here: the window list, the pen's pressure and tilt"};
  std::string why;
  lines.push_back(makesMonitors(&why)
                      ? "virtual display: offered, made by the compositor (GNOME's screencast interface)"
                      : "virtual display: not offered: " + why);
  return lines;
}

std::shared_ptr<DesktopEnvironment> makeOtherWayland(std::string reason) {
  // GNOME's interfaces where they answer, the portal's own word otherwise.
  wayland::DesktopFacts facts;
  facts.places = wayland::DesktopFacts::Places::displayConfig;
  facts.compositorSessions = true;
  return std::make_shared<PortalEnvironment>(std::move(reason), facts);
}

std::shared_ptr<DesktopEnvironment> makeWayland(std::string reason, const std::string& currentDesktop) {
  std::istringstream names(currentDesktop);
  for (std::string n; std::getline(names, n, ':');) {
    if (n == "GNOME" || n == "GNOME-Classic" || n == "Unity" || n == "ubuntu") return makeGnome(std::move(reason));
    if (n == "KDE") return makeKde(std::move(reason));
    if (n == "sway" || n == "wlroots" || n == "Hyprland" || n == "river" || n == "Wayfire" || n == "labwc")
      return makeWlroots(std::move(reason));
  }
  return makeOtherWayland(std::move(reason));
}

std::shared_ptr<DesktopEnvironment> makeWayland(std::string reason) {
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  return makeWayland(std::move(reason), current ? current : "");
}

}  // namespace platform::desktops
