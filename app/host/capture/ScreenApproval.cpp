#include "app/host/capture/ScreenApproval.h"

namespace vzhost::screenApproval {

using State = platform::ScreenPermission::State;

bool awaited(platform::ScreenPermission& grant) {
  const auto state = grant.state();
  // A portal that failed is not a dialog still open: no waiting picture, no waiting for it.
  return state != State::running && state != State::refused && state != State::failed;
}

std::optional<std::string> failure(platform::ScreenPermission& grant) {
  if (!grant.revocable()) return std::nullopt;
  const auto state = grant.state();
  if (state == State::running) return "the desktop's screen streams ended while its sharing runs";
  if (state != State::failed) return std::nullopt;
  return "the desktop shares no screen: " + grant.why();
}

std::string refusal(platform::ScreenPermission& grant) {
  return grant.words().refusal;
}

bool await(platform::ScreenPermission& grant, std::chrono::milliseconds limit) {
  grant.ensure(limit);
  const auto state = grant.state();
  return state != State::opening && state != State::stopped;
}

bool stopped(platform::ScreenPermission& grant) { return grant.state() == State::stopped; }

std::string awaitedFor(platform::ScreenPermission& grant) {
  if (grant.state() == State::stopped) return "the host's user to share again: " + grant.why();
  return "approval in the desktop's sharing dialog";
}

std::string outcome(platform::ScreenPermission& grant) {
  switch (grant.state()) {
    case State::running: return "the desktop shares the screen";
    case State::refused: return "the desktop's sharing was refused";
    default: return "the desktop's sharing is not open: " + grant.why();
  }
}

}  // namespace vzhost::screenApproval
