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
// The nearest point inside a monitor is this far from its right and bottom edges where the edge
// itself belongs to the next monitor.
constexpr double kShortOfEdge = 1.0 / 64;

}  // namespace

PortalSessionInput::PortalSessionInput(const DesktopFacts& facts, Send send) : facts_(facts), send_(std::move(send)) {}

void PortalSessionInput::started(const std::vector<PortalStream>& streams) {
  std::lock_guard g(lock_);
  begun_ = streams;
  pointerAt_.reset();
  buttonsHeld_.clear();
  unreached_.reset();
}

// The part of a monitor the pointer can be put on, in the desktop's coordinates, edges included.
struct PortalSessionInput::Box {
  double left = 0, top = 0, right = -1, bottom = -1;
  bool empty() const { return right < left || bottom < top; }
  bool holds(std::pair<double, double> p) const {
    return p.first >= left && p.first <= right && p.second >= top && p.second <= bottom;
  }
  std::pair<double, double> nearest(std::pair<double, double> p) const {
    return {std::clamp(p.first, left, right), std::clamp(p.second, top, bottom)};
  }
  Box operator&(const Box& o) const {
    return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  }
};

PortalSessionInput::Box PortalSessionInput::monitor(const PortalStream& s) const {
  // Past its last whole point, a compositor that keeps the pointer within it finds the next
  // monitor nearer; anywhere else the edge itself is the next monitor's.
  const double inside = facts_.pointerWithinWholePoints ? 1 : kShortOfEdge;
  return {double(s.x), double(s.y), s.x + std::max(0.0, s.width - inside), s.y + std::max(0.0, s.height - inside)};
}

// A point the desktop's absolute motion reaches is placed directly. Any other (on a monitor the
// portal does not address, past what it takes of a scaled one, or on a monitor moved since the
// session started where the portal places points by the places of then) by relative motion from a
// point that is known: where absolute motion puts the pointer on a monitor, nearest the target.
// The place the host last put the pointer is no ground for that as such: a hand on the desk's
// mouse since then would carry every later point astray, and some desktops tell no pointer
// position (GNOME). Only where that nearest point lies on another monitor, which a move would
// then visit on its way, does motion go on from where the host (or the pictures' cursor) last
// saw the pointer; and in a drag (a button held) always, so that the drag never visits another
// place. A point no motion can reach is not sent: it would land astray.
void PortalSessionInput::pointerMotion(const std::vector<PortalStream>& streams, std::uint32_t node, double x, double y) {
  auto at = std::find_if(streams.begin(), streams.end(), [&](const PortalStream& s) { return s.node == node; });
  if (at == streams.end()) return;
  const PortalStream on = *at;
  const auto target = monitor(on).nearest({on.x + x, on.y + y});
  std::vector<PortalStream> begun;
  std::optional<std::pair<double, double>> known;
  bool drag;
  {
    std::lock_guard g(lock_);
    begun = begun_;
    known = pointerAt_;
    drag = !buttonsHeld_.empty();
  }
  // The stream the portal places by, as it was when the session started.
  PortalStream last = streams.back();
  for (const auto& s : begun)
    if (s.node == last.node) last.x = s.x, last.y = s.y;
  const auto rule = streamMotion(facts_, on, last);
  const Box reach{rule.x, rule.y, rule.x + rule.width - kShortOfEdge, rule.y + rule.height - kShortOfEdge};
  const auto absolute = [&](std::pair<double, double> to) {
    const auto [ux, uy] = rule.units(to.first, to.second);
    notify({{"NotifyPointerMotionAbsolute", {Arg::u32(rule.node), Arg::dbl(ux), Arg::dbl(uy)}, {}}});
  };
  const bool direct = (reach & monitor(on)).holds(target);
  const auto moved = [&] {
    std::lock_guard g(lock_);
    pointerAt_ = target;
    pointerMovedAt_ = std::chrono::steady_clock::now();
    if (direct) unreached_.reset();
    else unreached_ = Point{streams, node, x, y};
  };
  if (direct) {
    absolute(target);
    return moved();
  }
  // Where an absolute move puts the pointer on a monitor nearest the target, the target's own first.
  std::optional<std::pair<double, double>> anchor;
  bool anchorOnTarget = false;
  double best = 0;
  for (const auto& s : streams) {
    const Box part = reach & monitor(s);
    if (part.empty()) continue;
    const auto p = part.nearest(target);
    const double d = std::hypot(p.first - target.first, p.second - target.second);
    const bool own = s.node == on.node;
    if (!anchor || (own && !anchorOnTarget) || (own == anchorOnTarget && d < best))
      anchor = p, best = d, anchorOnTarget = own;
  }
  // Where the host last saw it counts while it is on a monitor still.
  if (known && std::none_of(streams.begin(), streams.end(), [&](const PortalStream& s) { return monitor(s).holds(*known); }))
    known.reset();
  std::optional<std::pair<double, double>> from;
  if (known && (drag || !anchorOnTarget)) from = known;
  else if (anchor) absolute(*(from = anchor));
  if (!from) {
    std::lock_guard g(lock_);
    ++refusals_;
    lastRefusal_ = "the monitor at " + std::to_string(on.x) + "," + std::to_string(on.y) +
                   " was moved since the sharing began and " + facts_.name +
                   "'s portal places pointer moves by where the monitors were then; share again to reach it";
    return;
  }
  notify({{"NotifyPointerMotion", {Arg::dbl(target.first - from->first), Arg::dbl(target.second - from->second)}, {}}});
  moved();
}

void PortalSessionInput::cursorSeen(double x, double y) {
  std::lock_guard g(lock_);
  // The pictures lag behind the host's own moves: only a cursor seen well after the last of
  // them, somewhere else, was moved by someone else. Before any, it is where they show it.
  if (!pointerAt_) {
    pointerAt_ = std::pair{x, y};
    return;
  }
  if (std::chrono::steady_clock::now() - pointerMovedAt_ < kCursorSettles) return;
  if (std::abs(pointerAt_->first - x) > 1 || std::abs(pointerAt_->second - y) > 1) pointerAt_ = std::pair{x, y};
}

void PortalSessionInput::pointerButton(int code, bool down) {
  std::optional<Point> drop;
  {
    std::lock_guard g(lock_);
    if (down) buttonsHeld_.insert(code);
    else if (buttonsHeld_.erase(code) && buttonsHeld_.empty()) drop = std::exchange(unreached_, std::nullopt);
  }
  // With no button held now, the drop's point, which the drag reached relatively from a
  // remembered place, is reached as any other point is.
  if (drop) pointerMotion(drop->streams, drop->node, drop->x, drop->y);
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
