#pragma once
// A process that outlives its host and puts CRTC gamma ramps back when the host is gone. It is
// forked (twice, so init reaps it) with a connection of its own to the X server, set up before
// the fork, and the ramps already written out as RandR requests: after a fork in a process with
// threads only system calls are safe, so the child speaks the X protocol with write() alone.
// It waits on a socket: end of file (the host died) restores the ramps; a word from the host that
// restored them itself (dismiss()) lets it go without touching them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/Handles.h"
#include "platform/linux/Handles.h"

namespace platform::x11 {

struct Ramps {
  std::vector<std::uint16_t> red, green, blue;
  bool operator==(const Ramps&) const = default;
};

class RampWatchdog {
 public:
  RampWatchdog() = default;
  // Starts one for `ramps` (by CRTC) on `display` (its name, as DisplayString gives it).
  // Not started (started() false) when the display, the socket or the fork fails.
  RampWatchdog(const std::string& display, const std::map<unsigned long, Ramps>& ramps);
  ~RampWatchdog();  // as dismiss()
  RampWatchdog(RampWatchdog&& other) noexcept;
  RampWatchdog& operator=(RampWatchdog&& other) noexcept;

  bool started() const { return bool(host_); }
  // Started and still there: a watchdog that died (killed, or its X connection lost) can no
  // longer put anything back.
  bool alive() const;
  // The host put the ramps back itself: the watchdog leaves without a word to the server.
  void dismiss();

 private:
  base::UniqueFd host_;
  // The host's copy of the watchdog's connection, never used: closing it through Xlib shuts the
  // socket down for the watchdog too, so it closes only once the watchdog is told to go.
  platform::UniqueXDisplay connection_;
};

}  // namespace platform::x11
