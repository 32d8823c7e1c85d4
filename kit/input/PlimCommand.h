#pragma once
// Client commands that local shortcuts and menus produce; the client model and
// the session view carry them out.
#include <cstdint>

namespace zuzoze {

enum class PlimCommand : std::uint8_t {
  toggleFullscreen,
  toggleMouseCapture,
  toggleSystemKeys,
  toggleDisplays,
  toggleStats,
  disconnect,
  nextDisplay,
  previousDisplay,
  stow,
  toggleWindows,
};

}  // namespace zuzoze
