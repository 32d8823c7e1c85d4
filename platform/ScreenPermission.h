#pragma once
// The desktop's grant to share its screen and take remote input, where the desktop itself decides
// (Wayland: its user answers a dialog, or is told by a notification). One grant serves the host's
// whole run; what the host shares never exceeds it. Thread-safe; no question here waits for the
// desktop or its user.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class ScreenPermission {
 public:
  // stopped: the desktop or its user ended the sharing (its Stop, a monitor turned, every stream
  // gone); it stays ended until the local user shares again, whatever a client does.
  enum class State { closed, opening, running, refused, stopped, failed };
  // The desktop's (on Wayland, its portal session).
  static ScreenPermission& shared();
  virtual ~ScreenPermission() = default;

  // The folder that keeps what the desktop remembers of the grant, so that a restart needs no new
  // question (owner-only, never read or written through a link); empty: nothing is kept.
  virtual void setStateFolder(const std::string& folder) = 0;
  // The devices the next grant asks for, as the input mode needs them (both until said otherwise).
  // With neither, only the screen is asked for.
  virtual void setInputDevices(bool keyboard, bool pointer) = 0;
  // Starts asking unless granted or being asked. A refused or stopped grant is asked again only
  // when `again` (the local user asked anew).
  virtual void open(bool again = false) = 0;
  // The local user ends the sharing; it stays ended until they share again (open(true)).
  virtual void stop() = 0;
  // Asks if need be and waits for the answer at most `limit` (a stopped grant: for the local user
  // to share again); true when granted.
  virtual bool ensure(std::chrono::milliseconds limit) = 0;
  virtual State state() = 0;
  // Why it is not granted, in words for the log and the status window.
  virtual std::string why() = 0;
  // The monitors granted, while granted.
  virtual std::size_t sharedMonitors() = 0;
  // The desktop's monitors the grant does not cover, by name.
  virtual std::vector<std::string> leftOut() = 0;
  // Counts the grants: a new one means new streams.
  virtual std::uint64_t generation() = 0;
  // The devices asked for were granted (and some were asked for).
  virtual bool injects() = 0;
  // The desktop takes remote input at all; false once it is known to have none (its portal offers
  // no remote-input device): the screen is shared view-only there.
  virtual bool offersInput() = 0;
  // The desktop asks its user before it grants remote input (a dialog); false where it grants
  // without asking and only tells the user (a notification).
  virtual bool asksTheUser() = 0;
  // The desktop's own name for the log: "GNOME", "KDE", ...
  virtual std::string desktopName() = 0;
  // How the screen and input are shared here, for the log.
  virtual std::string means() = 0;
};

const char* name(ScreenPermission::State state);

}  // namespace platform
