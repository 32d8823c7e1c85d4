#pragma once
// GNOME's own remote-desktop and screen-cast interfaces on the session bus: the ones its portal
// is made on, which the host uses where the portal falls short (the clipboard before portals had
// one, a virtual monitor), each only under the user's grant of the portal session.
namespace platform::mutter {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";

}  // namespace platform::mutter
