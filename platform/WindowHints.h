#pragma once
// Hints to the window manager that the toolkit offers no call for.
namespace platform {

// Asks the window manager to show a mapped top-level window on every workspace (EWMH sticky,
// desktop 0xFFFFFFFF). Nothing happens without an X display.
void showOnAllDesktops(unsigned long window);

}  // namespace platform
