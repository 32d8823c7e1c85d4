#pragma once
// The headless desktops beside GNOME's: KDE Plasma (KWin's virtual backend with two monitors side
// by side and KDE's portal; kde-desktop.sh) and sway (wlroots' headless backend run as a user of
// its own with the wlroots portal; sway-desktop.sh). Neither shows pictures without a GPU: KWin
// sends no frames then, and the wlroots portal's capture needs a buffer format the software
// renderer lacks. A test checks what else they do.
#include <unistd.h>

#include <memory>

#include "tests/e2e/wayland/WaylandDesktop.h"

namespace vztest {

inline std::unique_ptr<WaylandDesktop> kdeDesktop(Env extra = {}) {
  extra.push_back({"PORTAL", "1"});
  return std::make_unique<WaylandDesktop>(
      extra, std::vector<std::pair<std::string, std::string>>{},
      WaylandDesktop::Launch{{"dbus-run-session", "--", waylandTools + "/kde-desktop.sh"},
                             {"kwin_wayland", "kscreen-doctor", "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde",
                              "/usr/lib/x86_64-linux-gnu/qt5/plugins/platforms/libqwayland-generic.so", "pipewire",
                              "wireplumber", "dbus-run-session"}});
}

// `pureWlroots`: the portal reaches no other desktop's backend, so it has no RemoteDesktop at all;
// otherwise it falls back to GNOME's, which offers no device there.
inline std::unique_ptr<WaylandDesktop> swayDesktop(bool pureWlroots, Env extra = {}) {
  extra.push_back({"PORTAL", "1"});
  if (pureWlroots) extra.push_back({"PORTALS", "wlr"});
  WaylandDesktop::Launch launch{{waylandTools + "/sway-desktop.sh"},
                                {"sway", "/usr/libexec/xdg-desktop-portal-wlr", "pipewire", "wireplumber", "runuser",
                                 "useradd", "dbus-run-session"}};
  // sway will not run as root, and only root makes the user it runs as.
  if (::geteuid() != 0) launch.unable = "sway's desktop is made by root, which makes the user it runs as";
  return std::make_unique<WaylandDesktop>(extra, std::vector<std::pair<std::string, std::string>>{}, launch);
}

}  // namespace vztest
