#pragma once
// The thread that chose the desktop (setDesktop in Desktop.h): the main thread, which must never
// wait. A header of its own so that the desktop backends ask it without seeing the chooser above
// them.

namespace platform {

// Whether this is that thread; false before the choice is set.
bool onStartThread();

}  // namespace platform
