#pragma once
// The running portal session's input as the host shapes it: how a point reaches the monitor asked
// (StreamMotion.h), the buttons held for a drag, and how many calls the portal refused or left
// unanswered. Its calls go out through the session, which drops them while none runs.
//
// Thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/wayland/DesktopFacts.h"
#include "platform/linux/wayland/PortalInput.h"
#include "platform/linux/wayland/PortalStream.h"

namespace platform::wayland {

class PortalSessionInput {
 public:
  // The session's calls, sent together; their answers in order (none while no session runs).
  using Send = std::function<std::vector<portal::InputAnswer>(const std::vector<portal::InputCall>&)>;
  PortalSessionInput(const DesktopFacts& facts, Send send);

  // A session starts with these streams, at the places the portal keeps placing absolute motion
  // by (KDE's): nothing is held, the pointer is where nobody knows.
  void started(const std::vector<PortalStream>& streams);

  // The pointer to a point of the monitor of stream `node` among the running session's `streams`,
  // in points from its place (fractions kept).
  void pointerMotion(const std::vector<PortalStream>& streams, std::uint32_t node, double x, double y);
  // The desktop's cursor as its pictures show it, in the desktop's coordinates.
  void cursorSeen(double x, double y);
  void pointerButton(int code, bool down);
  void pointerAxis(double dx, double dy, bool finish);
  void pointerAxisDiscrete(int axis, int steps);
  void keyboardKeycode(int code, bool down);
  void keyboardKeysymTap(std::uint32_t keysym);

  std::size_t takeRefusals(std::string* why);
  std::size_t takeUnanswered(std::string* why);

 private:
  struct Box;
  Box monitor(const PortalStream& s) const;
  std::vector<portal::InputAnswer> notify(const std::vector<portal::InputCall>& calls);

  const DesktopFacts facts_;
  const Send send_;
  std::mutex lock_;
  // Where the host last put the pointer, in the desktop's coordinates, while it knows.
  std::optional<std::pair<double, double>> pointerAt_;
  std::chrono::steady_clock::time_point pointerMovedAt_;
  std::vector<PortalStream> begun_;  // the streams as the session started
  std::set<int> buttonsHeld_;  // the buttons the host pressed and has not released
  // The last point the host moved to, where absolute motion did not reach it: a drag's drop there
  // is placed anew before the release, so that a hand on the desk's mouse in the middle of the
  // drag does not carry the drop astray.
  struct Point {
    std::vector<PortalStream> streams;
    std::uint32_t node = 0;
    double x = 0, y = 0;
  };
  std::optional<Point> unreached_;
  std::size_t refusals_ = 0;  // input calls refused since takeRefusals()
  std::string lastRefusal_;
  std::size_t unanswered_ = 0;  // input calls left unanswered in time since takeUnanswered()
  std::string lastUnanswered_;
};

}  // namespace platform::wayland
