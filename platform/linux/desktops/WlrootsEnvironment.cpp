// A wlroots compositor (sway and its kin): the portals, whose chooser picks the output itself and
// which take no remote input, and the data-control clipboard.
#include "platform/linux/desktops/Desktops.h"
#include "platform/linux/desktops/PortalEnvironment.h"

namespace platform::desktops {

namespace {

class WlrootsEnvironment final : public PortalEnvironment {
 public:
  using PortalEnvironment::PortalEnvironment;
};

}  // namespace

std::shared_ptr<DesktopEnvironment> makeWlroots(std::string reason) {
  return std::make_shared<WlrootsEnvironment>(std::move(reason));
}

}  // namespace platform::desktops
