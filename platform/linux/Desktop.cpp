// The one place that chooses the desktop: it makes the desktop object of the chosen kind
// (linux/desktops/), which hands out every role.
#include "platform/Desktop.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/DesktopEnvironment.h"
#include "platform/StartThread.h"
#include "platform/linux/desktops/Desktops.h"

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

std::shared_ptr<DesktopEnvironment> makeDesktop(const std::string& xDisplay) {
  // An X display named outright is always the X server's.
  if (!xDisplay.empty()) return desktops::makeX11(xDisplay, "the X display " + xDisplay + " named outright");
  const auto choice = desktopChoice();
  return choice.kind == DesktopKind::x11 ? desktops::makeX11({}, choice.reason) : desktops::makeWayland(choice.reason);
}

bool onStartThread() {
  std::lock_guard g(lock);
  return startThread && *startThread == std::this_thread::get_id();
}

}  // namespace platform
