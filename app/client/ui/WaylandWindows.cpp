#include "app/client/ui/WaylandWindows.h"

#include <qpa/qplatformnativeinterface.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <memory>

namespace vzclient::wayland {

bool isWindowSystemOption(const std::string& argument) { return argument == "--window-system"; }

PlatformChoice choosePlatform(const std::vector<std::string>& arguments,
                              const std::function<std::string(const char*)>& env) {
  std::optional<std::string> forced;
  for (std::size_t i = 1; i < arguments.size(); ++i)
    if (isWindowSystemOption(arguments[i])) forced = i + 1 < arguments.size() ? arguments[i + 1] : "";
  const bool wayland = !env("WAYLAND_DISPLAY").empty(), x11 = !env("DISPLAY").empty();
  if (forced) {
    if (*forced == "wayland")
      return wayland ? PlatformChoice{"wayland;offscreen", "--window-system", {}}
                     : PlatformChoice{
                           {}, {}, "--window-system wayland: no Wayland compositor here (WAYLAND_DISPLAY is not set)"};
    if (*forced == "x11")
      return x11 ? PlatformChoice{"xcb;offscreen", "--window-system", {}}
                 : PlatformChoice{{}, {}, "--window-system x11: no X display here (DISPLAY is not set)"};
    return {{}, {}, "--window-system takes wayland or x11, not \"" + *forced + "\""};
  }
  if (!env("QT_QPA_PLATFORM").empty()) return {{}, "QT_QPA_PLATFORM", {}};
  // Without Qt's Wayland platform (the qt6-wayland package) the windows go through XWayland;
  // a display that does not answer leaves the program headless rather than not running at all.
  if (wayland) return {x11 ? "wayland;xcb;offscreen" : "wayland;offscreen", {}, {}};
  if (x11) return {"xcb", {}, {}};
  return {"offscreen", {}, {}};
}

std::string describe(const std::string& platformName, const std::function<std::string(const char*)>& env,
                     const std::string& askedBy) {
  const std::string why = askedBy.empty() ? "" : ", as " + askedBy + " asks";
  if (platformName.starts_with("wayland")) return "windows: on Wayland (" + env("WAYLAND_DISPLAY") + ")" + why;
  if (platformName == "xcb") {
    if (env("WAYLAND_DISPLAY").empty()) return "windows: on the X display " + env("DISPLAY") + why;
    return "windows: through XWayland (" + env("DISPLAY") + ") on a Wayland desktop" +
           (askedBy.empty() ? ": Qt's Wayland platform is missing (the qt6-wayland package)" : why);
  }
  return "windows: none (the " + platformName + " platform); the host runs headless" + why;
}

bool running() { return QGuiApplication::platformName().startsWith("wayland"); }

bool throughXWayland() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return QGuiApplication::platformName() == "xcb" &&
         (std::getenv("WAYLAND_DISPLAY") || (session && std::string(session) == "wayland"));
}

platform::WaylandSeat* seat() {
  if (!running()) return nullptr;
  // Kept to the end: the toolkit's connection is gone before static objects are destroyed.
  static platform::WaylandSeat* const seat =
      platform::WaylandSeat::open(
          QGuiApplication::platformNativeInterface()->nativeResourceForIntegration("wl_display"))
          .release();
  return seat;
}

void* surface(QWidget* widget) {
  if (!running() || !widget) return nullptr;
  QWindow* window = widget->window()->windowHandle();
  if (!window || !window->handle()) return nullptr;
  return QGuiApplication::platformNativeInterface()->nativeResourceForWindow("surface", window);
}

std::unique_ptr<platform::WaylandLayerPanel> layerPanel() {
  if (!running()) return nullptr;
  return platform::WaylandLayerPanel::open(
      QGuiApplication::platformNativeInterface()->nativeResourceForIntegration("wl_display"));
}

void* output(QScreen* screen) {
  if (!running() || !screen) return nullptr;
  return QGuiApplication::platformNativeInterface()->nativeResourceForScreen("output", screen);
}

}  // namespace vzclient::wayland
