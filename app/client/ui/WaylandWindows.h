#pragma once
// The client's windows on a Wayland compositor: whether the toolkit shows them there, the
// compositor's seat for what the toolkit does not ask of it (platform::WaylandSeat), and a
// window's surface for those requests. Threads: main thread.
#include <QScreen>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/WaylandLayerPanel.h"
#include "platform/WaylandSeat.h"

namespace vzclient::wayland {

// Where the program's windows go, decided before the toolkit starts. On a Wayland desktop
// they go to the compositor itself, whose protocols let a window take the desktop's
// shortcuts, hold the pointer and read the clipboard; XWayland offers none of these to its
// windows. "--window-system wayland|x11" forces either; a QT_QPA_PLATFORM already set is left
// as it is (offscreen: the program runs headless).
struct PlatformChoice {
  std::string platform;              // for QT_QPA_PLATFORM, tried in order; empty: as set
  std::string askedBy;               // "--window-system" or "QT_QPA_PLATFORM"; empty when chosen here
  std::optional<std::string> error;  // a forced choice that cannot work here
};
// `env` reads a variable; an empty value counts as unset. Element 0 of `arguments` is the program.
PlatformChoice choosePlatform(const std::vector<std::string>& arguments,
                              const std::function<std::string(const char*)>& env);
// The log line for the platform the toolkit took; `askedBy` names what chose it, empty when chosen here.
std::string describe(const std::string& platformName, const std::function<std::string(const char*)>& env,
                     const std::string& askedBy);
// Whether an argument is the window-system option, which takes the next argument as its value.
bool isWindowSystemOption(const std::string& argument);

// The toolkit talks to a Wayland compositor (not to XWayland, not offscreen).
bool running();
// The windows go through XWayland on a Wayland desktop.
bool throughXWayland();
// The process's one seat on the toolkit's connection; null off Wayland.
platform::WaylandSeat* seat();
// The surface of the widget's window, once it is shown; null off Wayland.
void* surface(QWidget* widget);
// A panel the compositor keeps above every window where it offers the layer shell; null
// elsewhere (GNOME) and off Wayland.
std::unique_ptr<platform::WaylandLayerPanel> layerPanel();
// The compositor's output behind a screen; null off Wayland.
void* output(QScreen* screen);

}  // namespace vzclient::wayland
