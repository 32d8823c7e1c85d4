#pragma once
// Blanking what the monitors show while leaving what screen capture reads untouched: the privacy
// covers' way on this computer. On X11 the gamma ramps of every CRTC that scans out a covered
// area go to zero: the monitors show black, while the framebuffer, which capture reads, keeps
// the real desktop (the ramps act only at scan-out). A cover window could not do this: a
// capture of the root window holds every window's pixels.
//
// The monitors never stay black by accident: before any ramp goes to zero, a small watchdog
// process that outlives the host is given the ramps to put back, and does so as soon as the
// host's end of a socket closes (a crash, SIGKILL, a lost display connection); the ramps are also
// kept in an owner-only file, so a host that starts after both died puts them back itself. One
// host at a time blanks the monitors of a display; another refuses while it does.
//
// One object owns its own connection and is used from one thread (the main thread).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class MonitorBlanking {
 public:
  struct Area {
    int x = 0, y = 0, width = 0, height = 0;  // screen pixels
  };

  virtual ~MonitorBlanking() = default;  // puts back what it blanked
  // Handed out by the desktop object (DesktopEnvironment::covers) with a state folder: where
  // the ramps are kept while the monitors are blank ("" for nowhere; the folder is made
  // owner-only). Opening puts back the ramps a previous host left at zero, or the identity ramp
  // where nothing plausible was kept, and leaves alone the monitors of a host that covers them
  // now. None, with the reason, where this desktop has no way to blank the monitors that leaves
  // the capture's picture alone, where the monitors' ramps are not real (a virtual framebuffer
  // without scan-out), or where the state folder or its lock cannot be used safely (then the
  // monitors a dead host left black still get the identity ramp, and the reason says so).

  // Blanks every monitor whose picture meets one of `areas` and puts back those that meet none;
  // a monitor whose ramps someone else changed meanwhile is blanked again, and a watchdog that
  // died is replaced (or every monitor comes back). The number of
  // monitors now blank, or -1 with the reason in `why` (may be null) where they cannot be: the
  // server refused, another host covers them, or their ramps cannot be kept safely.
  virtual int cover(const std::vector<Area>& areas, std::string* why) = 0;
  // Puts back every blanked monitor as it was.
  virtual void uncover() = 0;
  // How many blanked monitors opening found and put back.
  virtual int restoredAtOpen() const = 0;
  // What opening or covering found and did that the log should say (kept ramps that were not
  // taken as the original, a black monitor given the identity ramp), once each.
  virtual std::vector<std::string> takeNotes() = 0;

  // The connection's descriptor: readable when the server has news for pump().
  virtual int fd() const = 0;
  // Reads what the server sent; true when the monitors changed since the last call.
  virtual bool pump() = 0;
};

}  // namespace platform
