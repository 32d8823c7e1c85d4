#include "app/host/input/GestureInjector.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "app/host/common/HostLog.h"
#include "base/ThreadRole.h"

namespace vzhost {

using zuzoze::GestureEvent;
using zuzoze::GesturePhase;
using zuzoze::KeyModifiers;
using Kind = InputPosting::Kind;

GestureInjector::GestureInjector(InputPosting& posting, bool posts,
                                 std::function<std::unique_ptr<platform::DesktopWindows>()> openWindows,
                                 std::shared_ptr<const platform::DesktopGestures> gestures)
    : posting_(posting), posts_(posts), openWindows_(std::move(openWindows)), gestures_(std::move(gestures)) {}

void GestureInjector::forgetOverview() {
  std::lock_guard g(lock_);
  overview_.reset();
}

void GestureInjector::handle(const GestureEvent& g) {
  VZ_ON_SEQUENCE(posting_.inputThread());
  const auto describe = [&g] {
    static const char* const phases[] = {"", "began", "changed", "ended", "cancelled"};
    char description[128];
    std::snprintf(description, sizeof description, "gesture %s %.3f %s",
                  std::string(GestureEvent::rawValue(g.kind)).c_str(), g.value, phases[zuzoze::rawValue(g.phase)]);
    return std::string(description);
  };
  const Kind kind = g.phase == GesturePhase::changed ? Kind::motion : Kind::action;
  // Held back gestures are logged (start and end) in every mode; only inject mode posts them.
  if (!posting_.shouldPost(kind, describe) || !posts_) return;
  switch (g.kind) {
    case GestureEvent::Kind::zoom:
      handleZoom(g.value, g.phase);
      break;
    case GestureEvent::Kind::rotate:
      if (g.phase == GesturePhase::began)
        hostLog("input: " + (gestures_ ? gestures_->rotation() : std::string("rotation has no counterpart")) +
                "; not posted");
      break;
    case GestureEvent::Kind::swipeHorizontal:
    case GestureEvent::Kind::swipeVertical:
      handleSwipe(g.kind == GestureEvent::Kind::swipeVertical, g.value, g.phase);
      break;
  }
}

void GestureInjector::handleZoom(double value, GesturePhase phase) {
  int steps = 0;
  {
    std::lock_guard g(lock_);
    if (phase != GesturePhase::changed) {
      zoomRemainder_ = 0;
      return;
    }
    if (std::isfinite(value)) zoomRemainder_ += value;
    steps = static_cast<int>(std::trunc(zoomRemainder_ / zoomStep));
    zoomRemainder_ -= steps * zoomStep;
  }
  if (steps == 0) return;
  // Wheel up with Control held zooms in, wheel down zooms out.
  posting_.withModifiers(KeyModifiers::control, [&](platform::DesktopInput& in) {
    const auto button = steps > 0 ? platform::PointerButton::wheelUp : platform::PointerButton::wheelDown;
    for (int i = std::abs(steps); i > 0; --i) {
      in.button(button, true);
      in.button(button, false);
    }
  });
}

void GestureInjector::handleSwipe(bool vertical, double delta, GesturePhase phase) {
  double offset;
  {
    std::lock_guard g(lock_);
    if (phase != GesturePhase::changed) {
      swipe_ = {};
      return;
    }
    if (std::isfinite(delta)) swipe_.offset += delta;
    if (swipe_.fired || std::abs(swipe_.offset) < GestureEvent::swipeThreshold) return;
    swipe_.fired = true;
    offset = swipe_.offset;
  }
  if (!vertical) {
    // Swiping left brings the desktop on the right, as on a trackpad.
    if (offset < 0) switchDesktop("left", +1);
    else switchDesktop("right", -1);
    return;
  }
  const bool up = offset > 0;
  std::optional<Overview> target;
  bool on = false;
  {
    std::lock_guard g(lock_);
    if (!overview_) {
      target = up ? Overview::missionControl : Overview::appExpose;
      on = true;
      overview_ = target;
    } else if (*overview_ == Overview::missionControl && !up) {
      target = Overview::missionControl;
      overview_.reset();
    } else if (*overview_ == Overview::appExpose && up) {
      target = Overview::appExpose;
      overview_.reset();
    }
  }
  if (!target) return;
  const char* overview =
      *target == Overview::missionControl ? "overview of all windows" : "overview of the application's windows";
  hostLog(std::string("input: swipe ") + (up ? "up" : "down") + " -> " + overview + (on ? " on" : " off"));
  runOverview(*target);
}

void GestureInjector::switchDesktop(const std::string& side, int direction) {
  if (!windowsOpened_) {
    windowsOpened_ = true;
    if (openWindows_) windows_ = openWindows_();
  }
  auto desktops = windows_ ? windows_->desktops() : std::nullopt;
  // A compositor that lists no desktops to a program: its own keys move to the next one.
  if (const auto chord = !desktops && gestures_ ? gestures_->neighbour(direction) : std::nullopt) {
    hostLog("input: swipe " + side + " -> " + gestures_->compositor() + "'s desktop to the " +
            (direction > 0 ? "right" : "left"));
    postChord(*chord);
    return;
  }
  const int target = desktops ? desktops->current + direction : -1;
  if (!desktops || target < 0 || target >= desktops->count) {
    hostLog("input: swipe " + side + " -> no desktop to the " + (direction > 0 ? "right" : "left"));
    return;
  }
  hostLog("input: swipe " + side + " -> desktop " + std::to_string(target + 1) + " of " +
          std::to_string(desktops->count));
  windows_->showDesktop(target);
}

// Opening an overview a second time closes it, as the overview keys of these window
// managers toggle.
void GestureInjector::runOverview(Overview which) {
  std::string why = "no window manager overview";
  const auto chord = gestures_ ? gestures_->overview(which == Overview::missionControl
                                                                 ? platform::DesktopGestures::Overview::allWindows
                                                                 : platform::DesktopGestures::Overview::applicationWindows,
                                                             &why)
                                   : std::nullopt;
  if (!chord) {
    hostLog("input: could not open the window overview (" + why + ")");
    return;
  }
  postChord(*chord);
}

void GestureInjector::postChord(const platform::KeyChord& chord) {
  KeyModifiers held;
  if (chord.control) held |= KeyModifiers::control;
  if (chord.super) held |= KeyModifiers::command;
  const auto usage = static_cast<std::uint16_t>(chord.usage);
  posting_.postKey({usage, true, held});
  posting_.postKey({usage, false, held});
}

}  // namespace vzhost
