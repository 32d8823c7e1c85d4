#pragma once
// The host's one session of the desktop portals on a Wayland desktop: RemoteDesktop (pointer and
// keyboard) with ScreenCast (every monitor, cursor as metadata) in one session, approved once by
// the user and kept while the host runs. Every streaming session captures and injects through it,
// and every user of the desktop's grant (capture, input, clipboard, virtual displays) asks its one
// state. Where the portal can remember the approval, its restore token lives in an owner-only file
// and a restart needs no dialog. The compositor ends the session when a monitor turns or changes
// its mode, as when the user stops it: either way the sharing stays ended until the local user
// shares again. A monitor plugged in later is not shared.
//
// The grant's questions (ScreenPermission) are answered by it; leftOut() names the connectors of
// the desktop's monitors the running session does not share (not chosen at the dialog, plugged in
// later, made by another program), the host's own made monitor aside.
//
// Thread-safe. open() returns at once; the dialog's answer comes later (state()). Only the opener's
// and the bus reader's threads wait for the desktop: state(), the input calls and the other
// questions never wait for the dialog. The input calls are dropped while the session is not
// running. Its threads end with it: the last holder's release waits for them (an opening still at
// the dialog is given up within a fraction of a second).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clipboard.h"
#include "platform/linux/wayland/DesktopFacts.h"
#include "platform/linux/wayland/PortalStream.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/ScreenPermission.h"

namespace platform {

class PortalSession : public ScreenPermission {
 public:
  // The session of a desktop with these facts, whose compositor's outputs it reads on `link`'s
  // connection where the facts say so; nothing asked of the portal until it opens. One per desktop
  // object: each is a session (and a dialog) of its own.
  static std::shared_ptr<PortalSession> make(const wayland::DesktopFacts& facts,
                                             std::shared_ptr<wayland::WaylandLink> link);

  // The file that keeps the restore token (created owner-only, never through a link); empty:
  // nothing is kept. It is deleted when the user refuses or stops the sharing.
  virtual void setTokenFile(const std::string& path) = 0;
  void setStateFolder(const std::string& folder) override;
  std::size_t sharedMonitors() override { return streams().size(); }
  bool revocable() override { return true; }
  std::string means() override;

  virtual std::vector<PortalStream> streams() = 0;
  // A new descriptor of the session's PipeWire remote (the caller closes it); -1 when none.
  virtual int openPipeWireRemote() = 0;
  // The size of the monitor the compositor made for the host's virtual display, while there is
  // one: no part of the desktop the user shared, so left out of its monitors.
  virtual void setMadeMonitor(std::optional<std::pair<int, int>> size) = 0;
  // Called off the main thread each time a session starts running.
  virtual void onStart(std::function<void()> started) = 0;
  // No listener is called from now on, and none is being called on return: those who listened
  // are about to go while the session may stay.
  virtual void forgetListeners() {}
  // Every stream of session `generation` ended while the portal still says it runs (the desktop
  // stopped sharing and told only its own side): the grant ends, as at a Stop.
  virtual void streamsEnded(std::uint64_t generation) = 0;
  // The primary monitor's connector as the desktop's layout said at its last change since the
  // running session started, "" for none; nullopt before a change (the streams' own flags hold).
  virtual std::optional<std::string> primary() { return std::nullopt; }
  // Counts the moves of the shared monitors' places in the desktop's layout (the user moved a
  // monitor in its settings) while the session ran: streams() has the new places.
  virtual std::uint64_t placesSerial() { return 0; }
  // The clipboard shared through the session, where the desktop's portal has one (asked for with
  // every session); null where it has none. It holds nothing while no session with it runs.
  virtual std::shared_ptr<Clipboard> clipboard() = 0;

  // The pointer to a point of a stream's monitor, in points from its place (fractions kept):
  // directly where the desktop's absolute motion reaches it (StreamMotion.h), else by relative
  // motion from a point known on a monitor; a point none reaches is refused (PortalSessionInput.h).
  virtual void pointerMotion(std::uint32_t node, double x, double y) = 0;
  // How many input calls the portal refused since the last call; `why` the reason it gave for
  // the last.
  virtual std::size_t takeRefusals(std::string* why) {
    (void)why;
    return 0;
  }
  // The desktop's cursor as its pictures show it, in the desktop's coordinates: where the local
  // user may have moved it since the host last did.
  virtual void cursorSeen(double x, double y) { (void)x, (void)y; }
  // How many input calls got no answer in time since the last call (they may have landed);
  // `why` says which call for the last.
  virtual std::size_t takeUnanswered(std::string* why) {
    (void)why;
    return 0;
  }
  // Linux input codes (BTN_LEFT 0x110 ...).
  virtual void pointerButton(int code, bool down) = 0;
  // Smooth scrolling in pixels, positive down and right; `finish` ends the scroll.
  virtual void pointerAxis(double dx, double dy, bool finish) = 0;
  // Wheel steps: axis 0 vertical, 1 horizontal; positive down and right.
  virtual void pointerAxisDiscrete(int axis, int steps) = 0;
  // Linux input key codes (the X keycode less 8).
  virtual void keyboardKeycode(int code, bool down) = 0;
  // An X keysym pressed and released, both sent before either answer is awaited; the compositor
  // adds the modifiers the symbol needs.
  virtual void keyboardKeysymTap(std::uint32_t keysym) = 0;
};

}  // namespace platform
