#pragma once
// The DesktopScreen, DesktopPointer and DesktopInput of a Wayland desktop: capture through the
// portal's PipeWire streams, input through the portal's RemoteDesktop session.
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

namespace platform::wayland {

// The desktop's grant: the process's one portal session.
std::shared_ptr<ScreenPermission> grant();
// Null when the portal session does not run (refused, closed, no portal) and, off the main
// thread, did not start within the time a user takes at the dialog.
std::shared_ptr<DesktopScreen> openScreen();
std::unique_ptr<DesktopPointer> openPointer();
// Null while the session does not run or the user did not allow remote interaction.
std::unique_ptr<DesktopInput> openInput();

// Adds a monitor the compositor made for the host to the captured ones, replaces it, or (nothing) takes it away; the capture
// connects anew. From any thread.
void setMadeMonitor(std::optional<MadeMonitor> monitor);
// The made monitor out of the capture (not listed, not streamed) while the compositor still has
// it: the portal session keeps it apart from the user's monitors until madeMonitorGone().
void unlistMadeMonitor();
void madeMonitorGone();
// The made monitor's pixels per point changed: its listing did.
void madeMonitorScaled();

// A monitor of the compositor's own making, where it has a way to make one (GNOME's screencast
// interface); null with the reason in `error` elsewhere.
std::unique_ptr<VirtualMonitor> makeMonitor(const std::string& name, std::string* error);
// Whether makeMonitor can work on this desktop; `why` says why not.
bool makesMonitors(std::string* why);
// Why the host makes no monitor on a desktop of this kind, for the log.
std::string noMonitorReason(DesktopFacts::Kind kind);

// The clipboard through the portal session where the portal has one, else through the
// compositor's own remote-desktop session (GNOME) or its data-control interface (KDE, wlroots),
// which then serve only while the user's approval of remote interaction stands; null elsewhere,
// with the reason in `why`.
std::shared_ptr<Clipboard> openClipboard(std::string* why = nullptr);
// That compositor's own clipboard (GNOME's), whatever the portal has; null where there is none.
std::shared_ptr<Clipboard> compositorClipboard();
// The portal session runs with the devices asked for granted.
bool approvedForInput();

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
