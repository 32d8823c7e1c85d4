#include "app/client/model/ModelCards.h"

#include <string>

#include "app/client/common/PlimLog.h"
#include "app/client/session/PlimSession.h"
#include "base/ThreadRole.h"
#include "kit/protocol/Feature.h"

namespace vzclient {

using namespace zuzoze;

ModelCards::ModelCards(std::function<PlimSession*()> session) : session_(std::move(session)) {}

bool ModelCards::change(bool& flag, bool on, const char* what) {
  if (flag == on) return false;
  flag = on;
  PlimLog::line(std::string(what) + (on ? "shown" : "hidden"));
  return true;
}

void ModelCards::setShowDisplays(bool on) {
  VZ_MAIN_THREAD();
  if (!change(showDisplays_, on, "displays: switcher ")) return;
  if (on) {
    setShowQuality(false);
    setShowWindows(false);
  }
  emit changed();
}

void ModelCards::setShowWindows(bool on) {
  VZ_MAIN_THREAD();
  if (!change(showWindows_, on, "windows: picker ")) return;
  if (on) {
    setShowDisplays(false);
    setShowQuality(false);
    if (auto* session = session_()) session->displays().clearWindowPick();
  }
  emit changed();
}

void ModelCards::setShowQuality(bool on) {
  VZ_MAIN_THREAD();
  if (!change(showQuality_, on, "quality: card ")) return;
  if (on) {
    setShowDisplays(false);
    setShowWindows(false);
  }
  emit changed();
}

void ModelCards::setShowStats(bool on) {
  VZ_MAIN_THREAD();
  if (showStats_ == on) return;
  showStats_ = on;
  emit changed();
}

void ModelCards::hideAll() {
  VZ_MAIN_THREAD();
  setShowDisplays(false);
  setShowQuality(false);
  setShowWindows(false);
}

bool ModelCards::key(int usage) {
  VZ_MAIN_THREAD();
  auto* session = session_();
  if (!session || !anyShown()) return false;
  // Control, Alt and Super (either side) make a chord for the host; Shift does not.
  for (int held : session->input().heldKeys())
    if (held == 224 || held == 226 || held == 227 || held == 228 || held == 230 || held == 231) return false;
  if (usage == 41) {  // Escape
    hideAll();
    return true;
  }
  if (!showWindows_) return false;
  const bool list = session->core().hostHas(Feature::windowList);
  switch (usage) {
    case 40:  // Return
    case 88:  // keypad Enter
      if (!list) return false;
      if (auto picked = session->displays().pickedWindow()) session->displays().selectWindow(*picked);
      setShowWindows(false);
      return true;
    case 81:  // Down
      if (!list) return false;
      session->displays().stepWindowPick(+1);
      return true;
    case 82:  // Up
      if (!list) return false;
      session->displays().stepWindowPick(-1);
      return true;
    default:
      return false;
  }
}

}  // namespace vzclient
