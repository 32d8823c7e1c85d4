#pragma once
// What a host controller under test makes its sessions with: an injector that posts into a
// fake X connection under the controller's grant, and sessions over five test displays that watch no cursor, clipboard or
// text focus of a real desktop.
#include <memory>
#include <vector>

#include "app/host/HostController.h"
#include "platform/FakeDesktopInput.h"
#include "tests/app/host/SessionEnv.h"

namespace vztest {

inline void quietSessions(vzhost::HostController::Environment& env) {
  using namespace vzhost;
  env.makeInjector = [](InputMode mode, zuzoze::Rect bounds, std::shared_ptr<platform::DesktopEnvironment> desktop) {
    InputInjector::Environment input;
    input.grant = desktop->grant();
    auto log = std::make_shared<platform::FakeDesktopInput::Log>();
    input.openInput = [log]() -> std::unique_ptr<platform::DesktopInput> {
      return std::make_unique<platform::FakeDesktopInput>(log);
    };
    input.uptime = [] { return 1.0; };
    input.scheduleSummary = [](std::function<void()>) {};
    return std::make_shared<InputInjector>(mode, bounds, input);
  };
  env.sessionEnvironment = [](std::shared_ptr<platform::DesktopEnvironment>) {
    SessionEnv e;
    e.listDisplays = [](int) {
      return std::vector<HostDisplay>{{1, "Main", {0, 0, 640, 480}, true, {640, 480}},
                                      {2, "Two", {640, 0, 640, 480}, false, {640, 480}},
                                      {3, "Three", {1280, 0, 640, 480}, false, {640, 480}},
                                      {4, "Four", {1920, 0, 640, 480}, false, {640, 480}},
                                      {5, "Five", {2560, 0, 640, 480}, false, {640, 480}}};
    };
    e.wakeInfo = [] { return std::optional<zuzoze::WakeInfo>(); };
    e.micOutput = [](const std::optional<std::string>&) { return std::optional<OutputDevice>(); };
    e.watchCursor = false;
    e.watchClipboard = false;
    e.watchTextFocus = false;
    return e.made();
  };
}

}  // namespace vztest
