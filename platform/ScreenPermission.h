#pragma once
// The desktop's grant to share its screen and take remote input. Every desktop has one, handed
// out by the desktop chooser like capture and input: on Wayland the desktop itself decides (its
// user answers a dialog, or is told by a notification) and may end it; the X server's stands
// while its display opens and asks no one. One grant serves the host's whole run; what the host
// shares never exceeds it. Callers ask the grant, never which desktop they are on. Thread-safe;
// no question here waits for the desktop or its user.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// How the host words a grant in the log and the status window, in the desktop's own terms.
struct GrantWords {
  // What a capture that cannot open the screen says where nothing failed.
  std::string refusal = "Screen Recording permission is not granted (the desktop's sharing dialog has not allowed it)";
  // Where the grant asks no one (not revocable): what sharing the screen and taking remote input
  // need ("... needs <this>"), how each is given once it stands, and its line when it stands again.
  std::string screenNeeds, inputNeeds, screenGiven, inputGiven, standsAgain;
  bool operator==(const GrantWords&) const = default;
};

class ScreenPermission {
 public:
  // stopped: the desktop or its user ended the sharing (its Stop, a monitor turned, every stream
  // gone); it stays ended until the local user shares again, whatever a client does.
  enum class State { closed, opening, running, refused, stopped, failed };
  // Handed out by the desktop object (DesktopEnvironment::grant); on Wayland its portal session.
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
  // The grant stands: the screen may be shared now.
  bool stands() { return state() == State::running; }
  // The desktop or its user may end the grant, and only the local user renews it (the portal's
  // session); false where it stands as long as the display opens.
  virtual bool revocable() = 0;
  // Called each time a standing grant ends, on the thread that saw it end, until it answers false
  // (its holder is gone): what was made or opened under the grant goes with it.
  virtual void onEnd(std::function<bool()> ended) = 0;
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
  // The desktop asks its user at a dialog before it grants what the next grant asks for (the
  // screen alone, or with remote input: setInputDevices); false where it grants that without
  // asking (perhaps telling the user in a notification), or asks nothing at all.
  virtual bool asksTheUser() = 0;
  // The desktop's own name for the log: "GNOME", "KDE", ...
  virtual std::string desktopName() = 0;
  // How the screen and input are shared here, for the log.
  virtual std::string means() = 0;
  virtual GrantWords words() { return {}; }
};

const char* name(ScreenPermission::State state);

}  // namespace platform
