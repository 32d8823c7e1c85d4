#include "platform/linux/wayland/PortalSessionInput.h"

#include <algorithm>
#include <cmath>

#include "platform/linux/wayland/StreamMotion.h"

namespace platform::wayland {

namespace {

using portal::Arg;
using portal::InputAnswer;
using portal::InputCall;

// How long after the host moved the pointer the desktop's pictures may still show it elsewhere.
constexpr auto kCursorSettles = std::chrono::milliseconds(300);

}  // namespace

PortalSessionInput::PortalSessionInput(const DesktopFacts& facts, Send send) : facts_(facts), send_(std::move(send)) {}

void PortalSessionInput::started(const std::vector<PortalStream>& streams) {
  (void)streams;
  std::lock_guard g(lock_);
  pointerAt_.reset();
  buttonsHeld_.clear();
}

// A point the desktop's absolute motion reaches is placed directly; any other (on a monitor the
// portal does not address, or past what it takes of a scaled one) by relative motion. The place
// the host last put the pointer is no ground for that: the desktop tells no pointer position
// (GNOME), so a hand on the desk's mouse since then would carry every later point astray. The
// pointer is first put at the reachable point nearest the target, then moved the rest of the
// way: one call more for such a point. Only in a drag (a button held) does motion go on from
// where the host left it, so that the drag never visits another place on its way.
void PortalSessionInput::pointerMotion(const std::vector<PortalStream>& streams, std::uint32_t node, double x, double y) {
  auto at = std::find_if(streams.begin(), streams.end(), [&](const PortalStream& s) { return s.node == node; });
  if (at == streams.end()) return;
  const PortalStream on = *at, last = streams.back();
  std::optional<std::pair<double, double>> from;
  {
    std::lock_guard g(lock_);
    if (!buttonsHeld_.empty()) from = pointerAt_;
    pointerAt_ = std::pair{on.x + x, on.y + y};
    pointerMovedAt_ = std::chrono::steady_clock::now();
  }
  const auto rule = streamMotion(facts_, on, last);
  const double gx = on.x + x, gy = on.y + y;
  const auto absolute = [&](std::pair<double, double> to) {
    const auto [ux, uy] = rule.units(to.first, to.second);
    notify({{"NotifyPointerMotionAbsolute", {Arg::u32(rule.node), Arg::dbl(ux), Arg::dbl(uy)}, {}}});
  };
  if (rule.reaches(gx, gy)) return absolute({gx, gy});
  if (!from) {
    from = rule.nearest(gx, gy);
    absolute(*from);
  }
  notify({{"NotifyPointerMotion", {Arg::dbl(gx - from->first), Arg::dbl(gy - from->second)}, {}}});
}

void PortalSessionInput::cursorSeen(double x, double y) {
  std::lock_guard g(lock_);
  // The pictures lag behind the host's own moves: only a cursor seen well after the last of
  // them, somewhere else, was moved by someone else.
  if (!pointerAt_ || std::chrono::steady_clock::now() - pointerMovedAt_ < kCursorSettles) return;
  if (std::abs(pointerAt_->first - x) > 1 || std::abs(pointerAt_->second - y) > 1) pointerAt_ = std::pair{x, y};
}

void PortalSessionInput::pointerButton(int code, bool down) {
  {
    std::lock_guard g(lock_);
    if (down) buttonsHeld_.insert(code);
    else buttonsHeld_.erase(code);
  }
  notify({{"NotifyPointerButton", {Arg::i32(code), Arg::u32(down)}, {}}});
}

void PortalSessionInput::pointerAxis(double dx, double dy, bool finish) {
  dy *= facts_.smoothScrollSign;
  std::vector<dbus::Option> options;
  if (finish) options.push_back({"finish", DBUS_TYPE_BOOLEAN, {}, 1});
  notify({{"NotifyPointerAxis", {Arg::dbl(dx), Arg::dbl(dy)}, options}});
}

void PortalSessionInput::pointerAxisDiscrete(int axis, int steps) {
  notify({{"NotifyPointerAxisDiscrete", {Arg::u32(std::uint32_t(axis)), Arg::i32(steps)}, {}}});
}

void PortalSessionInput::keyboardKeycode(int code, bool down) {
  notify({{"NotifyKeyboardKeycode", {Arg::i32(code), Arg::u32(down)}, {}}});
}

// Press and release in one go: a release that reached the desktop a round trip after its press
// could come later than its key-repeat delay on a slow desktop, and the key would repeat.
void PortalSessionInput::keyboardKeysymTap(std::uint32_t keysym) {
  const InputCall release{"NotifyKeyboardKeysym", {Arg::i32(std::int32_t(keysym)), Arg::u32(0)}, {}};
  const auto answers = notify({{"NotifyKeyboardKeysym", {Arg::i32(std::int32_t(keysym)), Arg::u32(1)}, {}}, release});
  // The portal answered the release first: its threads may have handed the release on before
  // the press, which would leave the key held. A second release frees it (a desktop ignores a
  // release of a key that is up).
  if (answers.size() == 2 && answers[0].outcome == InputAnswer::Outcome::taken &&
      answers[1].outcome == InputAnswer::Outcome::taken && answers[1].serial < answers[0].serial)
    notify({release});
}

std::size_t PortalSessionInput::takeRefusals(std::string* why) {
  std::lock_guard g(lock_);
  if (why) *why = lastRefusal_;
  return std::exchange(refusals_, 0);
}
std::size_t PortalSessionInput::takeUnanswered(std::string* why) {
  std::lock_guard g(lock_);
  if (why) *why = lastUnanswered_;
  return std::exchange(unanswered_, 0);
}

// The answers are counted: a refusal apart from a call left unanswered in time, which may have
// landed.
std::vector<InputAnswer> PortalSessionInput::notify(const std::vector<InputCall>& calls) {
  const auto answers = send_(calls);
  std::lock_guard g(lock_);
  for (const auto& a : answers) {
    if (a.outcome == InputAnswer::Outcome::refused) ++refusals_, lastRefusal_ = a.why;
    if (a.outcome == InputAnswer::Outcome::unanswered) ++unanswered_, lastUnanswered_ = a.why;
  }
  return answers;
}

}  // namespace platform::wayland
