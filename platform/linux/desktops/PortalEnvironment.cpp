#include "platform/linux/desktops/PortalEnvironment.h"

#include "platform/linux/desktops/Desktops.h"
#include "platform/linux/desktops/WindowListGestures.h"
#include "platform/linux/wayland/WaylandBackends.h"
#include "platform/linux/x11/X11Desktop.h"

namespace platform::desktops {

std::shared_ptr<ScreenPermission> PortalEnvironment::grant() { return wayland::grant(); }
std::shared_ptr<DesktopScreen> PortalEnvironment::screen() { return wayland::openScreen(); }
std::unique_ptr<DesktopPointer> PortalEnvironment::pointer() { return wayland::openPointer(); }
std::unique_ptr<DesktopInput> PortalEnvironment::input() { return wayland::openInput(); }
// The compositor's own keys; its overview by the name XWayland's window manager gives, else its own.
std::unique_ptr<DesktopGestures> PortalEnvironment::gestures() {
  return windowListGestures(windowManager(), "rotation has no counterpart in the portal's input");
}
std::shared_ptr<Clipboard> PortalEnvironment::clipboard(std::string* why) { return wayland::openClipboard(why); }
// Lent only where the compositor has a way; the process's one clipboard says whether it has.
bool PortalEnvironment::lendsClipboard(std::string* why) { return Clipboard::system(why) != nullptr; }
// The X server's windows: those of XWayland.
std::unique_ptr<DesktopWindows> PortalEnvironment::windows() { return x11::openWindows(); }
std::unique_ptr<InputRecorder> PortalEnvironment::recorder(std::string* why) { return x11::openRecorder(why); }

bool PortalEnvironment::compositorTellsFocus(std::string* why) {
  if (why) *why = "the host reads the focused window only on KDE Plasma and wlroots compositors among the Wayland desktops";
  return false;
}

std::unique_ptr<MonitorBlanking> PortalEnvironment::covers(const std::string&, std::string* why) {
  if (why) *why = "no Wayland desktop lets a program blank its monitors without blanking the shared screen";
  return nullptr;
}

std::unique_ptr<VirtualMonitor> PortalEnvironment::makeMonitor(const std::string& name, std::string* error) {
  return wayland::makeMonitor(name, error);
}
bool PortalEnvironment::makesMonitors(std::string* why) { return wayland::makesMonitors(why); }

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
  return std::make_shared<PortalEnvironment>(std::move(reason));
}

std::shared_ptr<DesktopEnvironment> makeWayland(std::string reason) {
  using Kind = wayland::DesktopFacts::Kind;
  switch (wayland::desktopFacts().kind) {
    case Kind::gnome: return makeGnome(std::move(reason));
    case Kind::kde: return makeKde(std::move(reason));
    case Kind::wlroots: return makeWlroots(std::move(reason));
    case Kind::other: break;
  }
  return makeOtherWayland(std::move(reason));
}

}  // namespace platform::desktops
