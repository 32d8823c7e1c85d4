#pragma once
// Which desktop the host captures and drives: the X server (RandR, MIT-SHM, XTest) or a Wayland
// compositor (the desktop portals' ScreenCast and RemoteDesktop with PipeWire). Chosen once at
// start, automatically from the session or forced with --desktop; the desktop object of its kind
// (DesktopEnvironment.h) then hands out every role (an X display named outright is always X11).
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class DesktopEnvironment;

enum class DesktopKind { x11, wayland };

struct DesktopChoice {
  DesktopKind kind = DesktopKind::x11;
  std::string reason;  // for the log: why this one
  std::optional<std::string> error;  // a forced value that is neither x11 nor wayland
};

// `forced`: the value of --desktop, if given. `env` reads an environment variable ("" when unset).
DesktopChoice chooseDesktop(const std::optional<std::string>& forced,
                            const std::function<std::string(const char*)>& env);
// The process's choice: set once at start (from the main thread); until then the automatic one.
void setDesktop(DesktopChoice choice);
DesktopKind desktop();
DesktopChoice desktopChoice();
const char* name(DesktopKind kind);

// A new desktop object: for an empty `xDisplay` the chosen desktop's, else the X server's of that
// display. Each call makes another, so each role of the process makes its one at launch and
// hands it in (on Wayland the object holds the process's sharing grant: a second would ask the
// user again).
std::shared_ptr<DesktopEnvironment> makeDesktop(const std::string& xDisplay = {});

}  // namespace platform
