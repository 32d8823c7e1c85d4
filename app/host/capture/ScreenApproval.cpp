#include "app/host/capture/ScreenApproval.h"

#include "platform/Desktop.h"
#include "platform/PortalSession.h"

namespace vzhost::screenApproval {

using State = platform::PortalSession::State;

bool awaited(const std::string& display) {
  if (!platform::traits(display).asksApproval) return false;
  const auto state = platform::PortalSession::shared().state();
  return state != State::running && state != State::refused;
}

bool await(std::chrono::milliseconds limit) {
  auto& portal = platform::PortalSession::shared();
  portal.ensure(limit);
  return portal.state() != State::opening;
}

}  // namespace vzhost::screenApproval
