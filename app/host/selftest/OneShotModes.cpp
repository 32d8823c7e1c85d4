#include "app/host/selftest/OneShotModes.h"

#include "app/host/capture/DisplayCatalog.h"
#include "app/host/common/HostLog.h"
#include "app/host/selftest/GestureSelfTest.h"
#include "app/host/selftest/PenSelfTest.h"
#include "app/host/services/HostSound.h"
#include "app/host/services/HostWindows.h"

namespace vzhost {

OneShotModes::Outcome OneShotModes::run(const HostOptions& options,
                                        const std::shared_ptr<platform::DesktopEnvironment>& desktop) {
  if (options.listSoundDevices) {
    for (const auto& line : SoundDevices::listing(SoundDevices::outputs(), options.micDevice)) hostLog(line);
  } else if (options.listDisplays) {
    for (const auto& d : DisplayCatalog::list(options.testDisplays, *desktop)) {
      std::string line = "display " + std::to_string(d.id) + ": " + d.name + ", " +
                         std::to_string(static_cast<long long>(d.frame.width)) + "x" +
                         std::to_string(static_cast<long long>(d.frame.height)) + " pt at (" +
                         std::to_string(static_cast<long long>(d.frame.x)) + ", " +
                         std::to_string(static_cast<long long>(d.frame.y)) + ")";
      if (d.primary) line += ", main";
      hostLog(line);
    }
  } else if (options.listWindows || options.raiseWindow) {
    const auto displays = DisplayCatalog::list(options.testDisplays, *desktop);
    const bool test = options.testDisplays >= 1;
    HostWindows::Desk desk(desktop);
    if (options.raiseWindow) {
      const auto id = *options.raiseWindow;
      auto on = HostWindows::raise(id, displays, test, &desk);
      hostLog("window " + std::to_string(id) + ": " +
              (on ? "brought to the front, on display " + std::to_string(*on) : std::string("not there")));
    }
    for (const auto& w : HostWindows::list(displays, test, &desk)) {
      std::string line = "window " + std::to_string(w.id) + ": " + w.app;
      if (!w.title.empty()) line += ", \"" + w.title + "\"";
      if (w.display) line += ", display " + std::to_string(*w.display);
      if (w.focused.value_or(false)) line += ", has the keyboard";
      hostLog(line);
    }
  } else if (options.recordGestures) {
    GestureSelfTest::record(*options.recordGestures, *desktop);  // ends the application itself
    return Outcome::running;
  } else if (options.selfTestGestures) {
    if (options.selfTestNotification) GestureSelfTest::runNotification(desktop);
    else GestureSelfTest::run(*options.selfTestGestures, desktop);
    return Outcome::running;
  } else if (options.selfTestPen) {
    PenSelfTest::run(*options.selfTestPen, desktop);  // ends the process with its verdict
    return Outcome::running;
  } else {
    return Outcome::none;
  }
  return Outcome::listed;
}

}  // namespace vzhost
