#include "platform/linux/wayland/DesktopFacts.h"

#include <cstdlib>
#include <sstream>

namespace platform::wayland {

DesktopFacts factsFor(const std::string& currentDesktop) {
  DesktopFacts f;
  std::istringstream names(currentDesktop);
  for (std::string n; std::getline(names, n, ':');) {
    if (n == "GNOME" || n == "GNOME-Classic" || n == "Unity" || n == "ubuntu") {
      f.kind = DesktopFacts::Kind::gnome;
      f.name = "GNOME";
      f.places = DesktopFacts::Places::displayConfig;
      f.compositorSessions = true;
      f.motionDividedByScale = true;
      return f;
    }
    if (n == "KDE") {
      f.kind = DesktopFacts::Kind::kde;
      f.name = "KDE";
      f.motionHonoursStream = false;
      f.smoothScrollSign = -1;
      f.dialog = false;
      f.dataControlClipboard = true;
      return f;
    }
    if (n == "sway" || n == "wlroots" || n == "Hyprland" || n == "river" || n == "Wayfire" || n == "labwc") {
      f.kind = DesktopFacts::Kind::wlroots;
      f.name = "wlroots";
      f.dialog = f.castDialog = false;
      f.dataControlClipboard = true;
      return f;
    }
  }
  // Unknown: GNOME's interfaces where they answer, the portal's own word otherwise.
  f.places = DesktopFacts::Places::displayConfig;
  f.compositorSessions = true;
  return f;
}

const DesktopFacts& desktopFacts() {
  static const DesktopFacts facts = [] {
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    return factsFor(current ? current : "");
  }();
  return facts;
}

}  // namespace platform::wayland
