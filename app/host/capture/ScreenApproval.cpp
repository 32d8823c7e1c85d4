#include "app/host/capture/ScreenApproval.h"

#include "platform/Desktop.h"
#include "platform/ScreenPermission.h"

namespace vzhost::screenApproval {

using State = platform::ScreenPermission::State;

bool awaited(const std::string& display) {
  if (!platform::traits(display).asksApproval) return false;
  const auto state = platform::ScreenPermission::shared().state();
  return state != State::running && state != State::refused;
}

bool await(std::chrono::milliseconds limit) {
  auto& grant = platform::ScreenPermission::shared();
  grant.ensure(limit);
  return grant.state() != State::opening;
}

}  // namespace vzhost::screenApproval
