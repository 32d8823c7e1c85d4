// The one place that chooses the desktop backend: every desktop interface's factory hands over
// to linux/x11/ or linux/wayland/ here.
#include "platform/Desktop.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/Clipboard.h"
#include "platform/DesktopScreen.h"
#include "platform/FocusedWindow.h"
#include "platform/ScreenPermission.h"
#include "platform/StartThread.h"
#include "platform/VirtualMonitor.h"
#include "platform/linux/wayland/DesktopFacts.h"
#include "platform/linux/wayland/KWinFocus.h"
#include "platform/linux/wayland/WaylandBackends.h"
#include "platform/linux/x11/X11Desktop.h"

namespace platform {

namespace {
std::mutex lock;
std::optional<DesktopChoice> chosen;
std::optional<std::thread::id> startThread;

std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

DesktopChoice chooseDesktop(const std::optional<std::string>& forced,
                            const std::function<std::string(const char*)>& env) {
  if (forced) {
    if (*forced == "x11") return {DesktopKind::x11, "--desktop x11", {}};
    if (*forced == "wayland") return {DesktopKind::wayland, "--desktop wayland", {}};
    DesktopChoice c = chooseDesktop(std::nullopt, env);
    c.error = "--desktop takes x11 or wayland, not \"" + *forced + "\"";
    return c;
  }
  const std::string type = env("XDG_SESSION_TYPE");
  if (type == "wayland") return {DesktopKind::wayland, "XDG_SESSION_TYPE is wayland", {}};
  if (type == "x11") return {DesktopKind::x11, "XDG_SESSION_TYPE is x11", {}};
  if (!env("WAYLAND_DISPLAY").empty()) return {DesktopKind::wayland, "WAYLAND_DISPLAY is set", {}};
  return {DesktopKind::x11, "no Wayland session (neither XDG_SESSION_TYPE=wayland nor WAYLAND_DISPLAY)", {}};
}

void setDesktop(DesktopChoice choice) {
  std::lock_guard g(lock);
  chosen = std::move(choice);
  startThread = std::this_thread::get_id();
}

DesktopChoice desktopChoice() {
  std::lock_guard g(lock);
  if (!chosen) chosen = chooseDesktop(std::nullopt, getenvText);
  return *chosen;
}

DesktopKind desktop() { return desktopChoice().kind; }

const char* name(DesktopKind kind) { return kind == DesktopKind::wayland ? "Wayland" : "X11"; }

namespace {
// An X display named outright is always the X server's.
bool onWayland(const std::string& display) { return display.empty() && desktop() == DesktopKind::wayland; }
}  // namespace

DesktopTraits traits(const std::string& display) {
  DesktopTraits t;
  if (onWayland(display)) {
    t.windows = false;
    t.penTablet = false;
    // The compositor is the window manager; its overview keys come through the grant's keyboard.
    const auto kind = wayland::desktopFacts().kind;
    using Kind = wayland::DesktopFacts::Kind;
    t.windowManager = kind == Kind::gnome ? "GNOME Shell" : kind == Kind::kde ? "KWin" : "";
  }
  return t;
}

std::shared_ptr<ScreenPermission> ScreenPermission::of(const std::string& display) {
  return onWayland(display) ? wayland::grant() : x11::grant(display);
}

std::shared_ptr<DesktopScreen> DesktopScreen::open(const std::string& display) {
  return onWayland(display) ? wayland::openScreen() : x11::openScreen(display);
}

std::unique_ptr<DesktopPointer> DesktopPointer::open(const std::string& display) {
  return onWayland(display) ? wayland::openPointer() : x11::openPointer(display);
}

std::unique_ptr<DesktopInput> DesktopInput::open(const std::string& display) {
  return onWayland(display) ? wayland::openInput() : x11::openInput(display);
}

std::shared_ptr<Clipboard> Clipboard::open(const std::string& display) {
  return onWayland(display) ? wayland::openClipboard() : x11::openClipboard(display);
}

std::shared_ptr<Clipboard> Clipboard::system(std::string* why) {
  static std::mutex systemLock;
  static std::shared_ptr<Clipboard> shared;
  static std::string none;
  std::lock_guard g(systemLock);
  if (!shared) shared = onWayland({}) ? wayland::openClipboard(&none) : open();
  if (!shared && why) *why = none.empty() ? "the display cannot be opened" : none;
  return shared;
}

std::unique_ptr<VirtualMonitor> VirtualMonitor::create(const std::string& name, std::string* error) {
  return onWayland({}) ? wayland::makeMonitor(name, error) : x11::makeMonitor(name, error);
}

bool VirtualMonitor::available(std::string* why, const std::string& display) {
  return !onWayland(display) || wayland::makesMonitors(why);
}

bool Clipboard::lent(const std::string& display, std::string* why) { return !onWayland(display) || system(why) != nullptr; }

bool tellsFocus(std::string* why) { return !onWayland({}) || wayland::kwinTellsFocus(why); }
std::optional<FocusedWindow> focusedWindow() {
  return onWayland({}) ? wayland::kwinFocusedWindow() : std::nullopt;
}

bool onStartThread() {
  std::lock_guard g(lock);
  return startThread && *startThread == std::this_thread::get_id();
}

}  // namespace platform
