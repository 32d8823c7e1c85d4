#include "app/host/capture/ScreenApproval.h"

#include "platform/Desktop.h"
#include "platform/ScreenPermission.h"

namespace vzhost::screenApproval {

using State = platform::ScreenPermission::State;

bool awaited(const std::string& display) {
  if (!platform::traits(display).asksApproval) return false;
  const auto state = platform::ScreenPermission::shared().state();
  // A portal that failed is not a dialog still open: no waiting picture, no waiting for it.
  return state != State::running && state != State::refused && state != State::failed;
}

std::optional<std::string> failure(const std::string& display) {
  if (!platform::traits(display).asksApproval) return std::nullopt;
  auto& grant = platform::ScreenPermission::shared();
  const auto state = grant.state();
  if (state == State::running) return "the desktop's screen streams ended while its sharing runs";
  if (state != State::failed) return std::nullopt;
  return "the desktop shares no screen: " + grant.why();
}

bool await(std::chrono::milliseconds limit) {
  auto& grant = platform::ScreenPermission::shared();
  grant.ensure(limit);
  const auto state = grant.state();
  return state != State::opening && state != State::stopped;
}

bool stopped() { return platform::ScreenPermission::shared().state() == State::stopped; }

std::string awaitedFor() {
  auto& grant = platform::ScreenPermission::shared();
  if (grant.state() == State::stopped) return "the host's user to share again: " + grant.why();
  return "approval in the desktop's sharing dialog";
}

std::string outcome() {
  auto& grant = platform::ScreenPermission::shared();
  switch (grant.state()) {
    case State::running: return "the desktop shares the screen";
    case State::refused: return "the desktop's sharing was refused";
    default: return "the desktop's sharing is not open: " + grant.why();
  }
}

}  // namespace vzhost::screenApproval
