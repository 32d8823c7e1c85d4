#pragma once
// What differs between Wayland desktops, as found on each (not assumed): each desktop object
// (linux/desktops/) holds its own and hands them to the parts it makes.
#include <string>

namespace platform::wayland {

struct DesktopFacts {
  const char* name = "this desktop";
  // Absolute motion lands on the stream it names; else the portal ignores the stream and adds the
  // place of the last stream it started (KDE 5.27).
  bool motionHonoursStream = true;
  // In a layout of logical points (GNOME's for fractional scales), absolute motion counts points
  // times the monitor's scale: the compositor divides by it (mutter 43), while its portal takes
  // no value past the stream's size in points. Else it counts the desktop's own units.
  bool motionDividedByScale = false;
  // The compositor keeps the pointer on a monitor up to its last whole point: a point further right
  // or down is nearer the next monitor and lands there (KWin 5.27).
  bool pointerWithinWholePoints = false;
  // The portal's smooth vertical scrolling: 1 as sent, -1 where the portal negates it (KDE 5.27).
  int smoothScrollSign = 1;
  // The portal asks its user at a dialog before it grants remote input with the screen; KDE grants
  // an unsandboxed program that with a notification only.
  bool dialog = true;
  // The portal asks its user at a dialog (its chooser) before it shares the screen alone; KDE does,
  // wlroots' portal picks the output itself.
  bool castDialog = true;
  // Where the monitors' places and names come from: GNOME's layout interface, or the compositor's
  // own outputs.
  enum class Places { displayConfig, compositorOutputs };
  Places places = Places::compositorOutputs;
  // The compositor lends its own sessions beside the portal's (GNOME: a made monitor, its
  // clipboard, sharing the approved monitors again).
  bool compositorSessions = false;
  // The compositor's data-control clipboard serves an approved session.
  bool dataControlClipboard = false;
};

}  // namespace platform::wayland
