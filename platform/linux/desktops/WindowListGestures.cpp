#include "platform/linux/desktops/WindowListGestures.h"

#include <optional>
#include <utility>

#include "platform/linux/x11/X11Desktop.h"

namespace platform::desktops {

std::unique_ptr<DesktopGestures> windowListGestures(std::string display, std::string compositor, std::string rotation) {
  auto list = std::make_shared<std::optional<std::unique_ptr<DesktopWindows>>>();
  auto manager = [list, display = std::move(display)] {
    if (!*list) *list = x11::openWindows(display);
    return **list ? (**list)->managerName() : std::string();
  };
  return std::make_unique<DesktopGestures>(std::move(manager), std::move(compositor), std::move(rotation));
}

}  // namespace platform::desktops
