#pragma once
// The X11Screen, X11Pointer and X11Input of a Wayland desktop: capture through the portal's
// PipeWire streams, input through the portal's RemoteDesktop session.
#include <memory>

#include "platform/Clipboard.h"
#include "platform/X11Screen.h"

namespace platform::wayland {

// Null when the portal session does not run (refused, closed, no portal) and, off the main
// thread, did not start within the time a user takes at the dialog.
std::shared_ptr<X11Screen> openScreen();
std::unique_ptr<X11Pointer> openPointer();
// Null while the session does not run or the user did not allow remote interaction.
std::unique_ptr<X11Input> openInput();

// The clipboard through the portal session where the portal has one, else through the
// compositor's own remote-desktop session (GNOME); null elsewhere.
std::shared_ptr<Clipboard> openClipboard();

// The Linux input code of an X button number (1 left, 2 middle, 3 right, 8 back, 9 forward);
// 0 for the wheel's buttons (4 to 7) and unknown ones.
int buttonCode(int xButton);
// The X keysym that types a code point, as the X11 typing does; 0 for none.
unsigned long keysymFor(char32_t codePoint);

}  // namespace platform::wayland
