// Trackpad gestures, swipes and the system overviews.
#include <cstdio>

#include "app/host/InputInjector.h"

namespace vzhost {

void InputInjector::handleGesture(const zuzoze::GestureEvent& g) {
  static const char* const phases[] = {"", "began", "changed", "ended", "cancelled"};
  char description[128];
  std::snprintf(description, sizeof description, "gesture %s %.3f %s",
                std::string(zuzoze::GestureEvent::rawValue(g.kind)).c_str(), g.value,
                phases[zuzoze::rawValue(g.phase)]);
  const Kind kind = g.phase == zuzoze::GesturePhase::changed ? Kind::motion : Kind::action;
  if (mode_ != InputMode::inject || !shouldPost(kind, description)) return;
  // X has no gesture events to post into; swipes and overviews come with their own file.
}

}  // namespace vzhost
