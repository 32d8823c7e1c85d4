#pragma once
// One Wayland desktop object's backend: the portal session it asks for the grant, the PipeWire
// capture on that session's streams, the seat's keymap, the monitor the compositor made for the
// host and (GNOME's) their maker, each made for the desktop's facts and owned here. The screen,
// pointer and input it hands out capture through the capture and inject through the session.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/Clipboard.h"
#include "platform/VirtualMonitor.h"
#include "platform/DesktopScreen.h"
#include "platform/ScreenPermission.h"
#include "platform/linux/wayland/DesktopFacts.h"
#include "platform/linux/wayland/MadeMonitor.h"
#include "platform/linux/wayland/PortalSession.h"
#include "platform/linux/wayland/WaylandConnection.h"

namespace platform::wayland {

class SeatKeymap;

class Backend {
 public:
  explicit Backend(const DesktopFacts& facts);
  // Its parts end in order: what listens to the session forgets it, the made monitors' maker, the
  // capture, the keymap's watch; the session with its last holder (a grant handed out).
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const DesktopFacts& facts() const;
  // The desktop's grant: its portal session.
  std::shared_ptr<PortalSession> grant();
  // Null when the portal session does not run (refused, closed, no portal) and, off the main
  // thread, did not start within the time a user takes at the dialog.
  std::shared_ptr<DesktopScreen> openScreen();
  std::unique_ptr<DesktopPointer> openPointer();
  // Null while the session does not run or the user did not allow remote interaction.
  std::unique_ptr<DesktopInput> openInput();
  // The clipboard the desktop lends (LentClipboard.h); null with the reason in `why`.
  std::shared_ptr<Clipboard> openClipboard(std::string* why);
  // GNOME's compositor's own clipboard, whatever the portal has; null where there is none.
  std::shared_ptr<Clipboard> compositorClipboard();
  // A monitor of GNOME's compositor's making (its screencast interface), only while the user's
  // approval of remote interaction stands; null with the reason in `error`.
  std::unique_ptr<VirtualMonitor> makeMonitor(std::string* error);
  // The seat's layout, watched from the first call on.
  SeatKeymap& keymap();
  // The one connection to the compositor that its parts share.
  std::shared_ptr<WaylandLink> link();

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
};

// The Linux input code of a button; 0 for the wheel's, which are steps of an axis.
int buttonCode(PointerButton button);
// The Linux input code of the key at a USB HID usage's keyboard position; 0 for none.
int keyCode(int hidUsage);
// The keysym to send for a code point given the desktop's layout (its keysyms; null while none
// could be read): the layout's own name for it where it has one, else its code-point keysym; 0
// where the layout has no key for it (the compositor would drop it without a word) or it has no
// keysym. With no layout, the named keysym: the compositor types € as EuroSign, not as 0x10020ac.
std::uint32_t keysymToType(char32_t codePoint, const std::set<std::uint32_t>* layout);

}  // namespace platform::wayland
