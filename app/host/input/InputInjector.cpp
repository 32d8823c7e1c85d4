#include "app/host/input/InputInjector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/host/common/HostLog.h"
#include "app/host/input/InputWorker.h"
#include "app/host/input/KeyMap.h"
#include "app/host/services/PowerAssertion.h"
#include "platform/ScreenPermission.h"
#include "base/ThreadRole.h"

namespace vzhost {

using zuzoze::KeyModifiers;
using zuzoze::MouseButton;
using zuzoze::Point;
using zuzoze::Rect;
using zuzoze::Vector;

namespace {

std::string hex(std::int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string whole(double v) { return std::to_string(static_cast<long long>(v)); }

platform::PointerButton desktopButton(MouseButton b) {
  switch (b) {
    case MouseButton::left: return platform::PointerButton::left;
    case MouseButton::middle: return platform::PointerButton::middle;
    case MouseButton::right: return platform::PointerButton::right;
    case MouseButton::back: return platform::PointerButton::back;
    case MouseButton::forward: return platform::PointerButton::forward;
  }
  return platform::PointerButton::left;
}

// One click of a wheel button per step.
void clickWheel(platform::DesktopInput& input, int steps, platform::PointerButton positive,
                platform::PointerButton negative) {
  const auto button = steps > 0 ? positive : negative;
  for (int i = std::abs(steps); i > 0; --i) {
    input.button(button, true);
    input.button(button, false);
  }
}

const char* name(zuzoze::ScrollPhase p) {
  switch (p) {
    case zuzoze::ScrollPhase::none: return "none";
    case zuzoze::ScrollPhase::began: return "began";
    case zuzoze::ScrollPhase::changed: return "changed";
    case zuzoze::ScrollPhase::ended: return "ended";
    case zuzoze::ScrollPhase::cancelled: return "cancelled";
    case zuzoze::ScrollPhase::mayBegin: return "mayBegin";
  }
  return "none";
}

const char* name(zuzoze::MomentumPhase p) {
  switch (p) {
    case zuzoze::MomentumPhase::none: return "none";
    case zuzoze::MomentumPhase::began: return "began";
    case zuzoze::MomentumPhase::changed: return "changed";
    case zuzoze::MomentumPhase::ended: return "ended";
  }
  return "none";
}

// The left and right keys of each modifier the flags name (Caps Lock toggles and the Fn key
// has no X key, so neither is held for an event).
struct ModifierKeys {
  KeyModifiers flag;
  int left, right;
};
constexpr ModifierKeys kModifierKeys[] = {
    {KeyModifiers::control, 224, 228},
    {KeyModifiers::shift, 225, 229},
    {KeyModifiers::option, 226, 230},
    {KeyModifiers::command, 227, 231},
};

bool isModifierUsage(std::int64_t usage) { return (usage >= 224 && usage <= 231) || usage == 57; }

// An event's flags on X11 are the modifier keys the server holds: presses what is missing for
// this one event around `post`, releases it right after.
void holdingModifiers(platform::DesktopInput& in, KeyModifiers modifiers, const std::function<void()>& post) {
  std::vector<platform::DesktopKey> pressed;
  for (const auto& m : kModifierKeys) {
    if (!modifiers.contains(m.flag)) continue;
    const auto left = in.keyAt(m.left), right = in.keyAt(m.right);
    if (left && !in.keyHeld(*left) && !(right && in.keyHeld(*right))) {
      in.key(*left, true);
      pressed.push_back(*left);
    }
  }
  post();
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) in.key(*it, false);
}

// Whole parts of `r`, truncated toward zero as 32-bit integers; `r` keeps the rest.
std::pair<int, int> takeWhole(Vector& r) {
  const auto clamp32 = [](double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
  };
  const int x = clamp32(r.dx), y = clamp32(r.dy);
  r.dx = std::isfinite(r.dx) ? r.dx - x : 0;
  r.dy = std::isfinite(r.dy) ? r.dy - y : 0;
  return {x, y};
}

}  // namespace

InputInjector::InputInjector(InputMode mode, Rect desktop, Environment environment)
    : mode_(mode),
      env_(std::move(environment)),
      gestures_(*this, mode == InputMode::inject, env_.openWindows, env_.gestures),
      pen_(*this, mode == InputMode::inject, [this] { return now(); }, env_.openPen),
      desktop_(desktop),
      moves_(std::make_unique<DelayedTask>()) {
  std::lock_guard g(lock_);
  position_ = {desktop.midX(), desktop.midY()};
  if (trustedLocked())
    if (auto p = input_->pointer()) position_ = {double(p->first), double(p->second)};
}

InputInjector::~InputInjector() { moves_.reset(); }

double InputInjector::now() const { return env_.uptime ? env_.uptime() : uptimeSeconds(); }

// Trust: the grant allows input and the posting connection opened (on X11: the display has XTest).
// Asked again at most once a second while missing; once there, the connection is kept while the
// grant stands.
bool InputInjector::trustedLocked() {
  if (env_.grant && !env_.grant->injects()) {
    input_.reset();
    return false;
  }
  if (input_) return true;
  const double t = now();
  if (trustedCache_.checked && t - *trustedCache_.checked <= 1.0) return trustedCache_.value;
  if (env_.openInput) input_ = env_.openInput();
  trustedCache_ = {input_ != nullptr, t};
  return trustedCache_.value;
}

bool InputInjector::injects() {
  std::lock_guard g(lock_);
  return mode_ == InputMode::inject && trustedLocked();
}

std::string InputInjector::effectiveModeName() {
  if (mode_ == InputMode::dryRun || (env_.grant && !env_.grant->offersInput())) return "dry-run";
  std::lock_guard g(lock_);
  if (!trustedLocked()) return "untrusted";
  return rawValue(mode_);
}

Point InputInjector::cursorPositionForClient() {
  std::shared_ptr<platform::DesktopInput> input;
  Point fallback;
  {
    std::lock_guard g(lock_);
    fallback = position_;
    if (mode_ != InputMode::dryRun && trustedLocked()) input = input_;
  }
  if (!input) return fallback;
  std::lock_guard p(postLock_);
  if (auto at = input->pointer()) return {double(at->first), double(at->second)};
  return fallback;
}

Rect InputInjector::desktop() {
  std::lock_guard g(lock_);
  return desktop_;
}

void InputInjector::setDesktop(Rect frame, std::optional<zuzoze::Size> pixels) {
  std::lock_guard g(lock_);
  desktop_ = frame;
  pixel_ = {1, 1};
  if (pixels && pixels->width > frame.width && pixels->height > frame.height)
    pixel_ = {frame.width / pixels->width, frame.height / pixels->height};
}

void InputInjector::setFollowDisplays(std::vector<Rect> frames) {
  std::lock_guard g(lock_);
  followDisplays_ = std::move(frames);
}

void InputInjector::setOnPointerLeftDesktop(PointerLeftDesktop callback) {
  std::lock_guard g(lock_);
  onPointerLeftDesktop_ = std::move(callback);
}

void InputInjector::setOnTextLost(TextLost callback) {
  std::lock_guard g(lock_);
  onTextLost_ = std::move(callback);
}

void InputInjector::setOnInputRefused(InputRefused callback) {
  std::lock_guard g(lock_);
  onInputRefused_ = std::move(callback);
}

Point InputInjector::position() {
  std::lock_guard g(lock_);
  return position_;
}

bool InputInjector::warpPointer(Point point) {
  {
    std::lock_guard g(lock_);
    position_ = point;
  }
  if (!shouldPost(Kind::motion)) return false;
  withInput([&](platform::DesktopInput& in) { in.moveToPoint(point.x, point.y); });
  return true;
}

std::set<MouseButton> InputInjector::takePressedButtons() {
  std::lock_guard g(lock_);
  return std::exchange(pressedButtons_, {});
}

// A desktop that takes no remote input at all (view-only) refuses nothing: that is said once a
// session, at the client's first input, and no input is logged after it.
bool InputInjector::viewOnly(bool input) {
  if (mode_ == InputMode::dryRun || !env_.grant || env_.grant->offersInput()) return false;
  if (input && !viewOnlySaid_.exchange(true))
    hostLog("input: this desktop takes no remote input: the client's keys, clicks and moves are not injected "
            "(said once a session)");
  return true;
}

bool InputInjector::shouldPost(Kind kind, const std::function<std::string()>& describe) {
  std::string reason;
  if (viewOnly(kind == Kind::action)) return false;
  {
    std::lock_guard g(lock_);
    switch (mode_) {
      case InputMode::inject:
        if (trustedLocked()) return true;
        reason = "remote input is not granted";
        break;
      case InputMode::moveOnly:
        if (kind == Kind::motion) return trustedLocked();
        reason = "move-only";
        break;
      case InputMode::dryRun:
        reason = "dry-run";
        break;
    }
  }
  if (kind == Kind::action) hostLog("input (" + reason + ", not injected): " + (describe ? describe() : ""));
  return false;
}

bool InputInjector::noteMove() {
  const bool posted = shouldPost(Kind::motion);
  if (!posted && viewOnly(true)) return false;
  const std::string label =
      std::string(posted ? "injected" : mode_ == InputMode::dryRun ? "dry-run" : "not trusted") +
      (posted ? "" : ", not injected");
  bool scheduled;
  {
    std::lock_guard g(lock_);
    ++movesSinceLog_;
    scheduled = std::exchange(flushScheduled_, true);
  }
  if (!scheduled) {
    auto task = [this, label] { summarise(label); };
    if (env_.scheduleSummary) env_.scheduleSummary(task);
    else moves_->schedule(task);
  }
  return posted;
}

void InputInjector::summarise(const std::string& label) {
  int moves, recovered;
  Point at;
  {
    std::lock_guard g(lock_);
    moves = std::exchange(movesSinceLog_, 0);
    at = position_;
    flushScheduled_ = false;
  }
  recovered = pen_.takeRecovered();
  if (moves <= 0) return;
  std::string pen = recovered >= 1 ? " (" + std::to_string(recovered) +
                                         " of them a pen's, lost on the way and brought by a later datagram)"
                                   : "";
  const std::string answers = desktopAnswers();
  if (answers.empty()) {
    hostLog("input (" + label + "): " + std::to_string(moves) + " pointer move(s)" + pen + ", now at (" + whole(at.x) +
            ", " + whole(at.y) + ")");
    return;
  }
  hostLog("input (" + label + "): " + std::to_string(moves) + " pointer move(s)" + pen + " sent" + answers);
}

// What the desktop refused was not injected: counted, its reason said once, and the pointer's
// place then unknown. A call it left without an answer in time is no refusal: it may have
// landed, and is counted apart. Empty where every call since the last look was taken.
std::string InputInjector::desktopAnswers() {
  std::string why, lateWhy;
  std::size_t refused = 0, late = 0;
  withInput([&](platform::DesktopInput& in) {
    refused = in.refused(&why);
    late = in.unanswered(&lateWhy);
  });
  std::string line;
  if (refused > 0) {
    const bool first = !refusalSaid_.exchange(true);
    line += "; the desktop refused " + std::to_string(refused) + " input(s), not injected" +
            (first ? " (" + why + ")" : std::string());
    InputRefused tell;
    if (first) {
      std::lock_guard g(lock_);
      tell = onInputRefused_;
    }
    if (tell) tell(why);
  }
  if (late > 0) {
    const bool first = !lateSaid_.exchange(true);
    line += "; " + std::to_string(late) + " input(s) got no answer from the desktop in time and may have landed" +
            (first ? " (" + lateWhy + ")" : std::string());
  }
  return line;
}

// Keys are said at once, not with the next pointer moves, which may never come.
void InputInjector::sayKeyAnswers(const std::string& what) {
  if (const std::string answers = desktopAnswers(); !answers.empty()) hostLog("input (injected): " + what + " sent" + answers);
}

Point InputInjector::clampedLocked(Point p, const Rect& f) const {
  return {std::clamp(p.x, f.minX(), std::max(f.minX(), f.maxX() - pixel_.dx)),
          std::clamp(p.y, f.minY(), std::max(f.minY(), f.maxY() - pixel_.dy))};
}

std::pair<Point, Vector> InputInjector::place(zuzoze::NormalizedPoint point) {
  const Rect& d = desktop_;
  Point p = clampedLocked({d.minX() + point.x / 65535.0 * d.width, d.minY() + point.y / 65535.0 * d.height}, d);
  const Vector delta = p - position_;
  position_ = p;
  return {p, delta};
}

void InputInjector::withInput(const std::function<void(platform::DesktopInput&)>& post) {
  std::shared_ptr<platform::DesktopInput> input;
  {
    std::lock_guard g(lock_);
    input = input_;
  }
  if (!input) return;
  std::lock_guard p(postLock_);
  post(*input);
  input->flush();
}

Point InputInjector::placePen(zuzoze::NormalizedPoint point) {
  std::lock_guard g(lock_);
  return place(point).first;
}

void InputInjector::penTouched() { gestures_.forgetOverview(); }

void InputInjector::postExclusively(const std::function<void(platform::DesktopInput*)>& post) {
  std::shared_ptr<platform::DesktopInput> input;
  {
    std::lock_guard g(lock_);
    input = input_;
  }
  std::lock_guard p(postLock_);
  post(input.get());
}

void InputInjector::runsOn(const InputWorker& worker) { thread_.set(worker.id()); }

void InputInjector::releasePen() {
  VZ_ON_SEQUENCE(thread_);
  pen_.release();
}

void InputInjector::withModifiers(KeyModifiers modifiers, const std::function<void(platform::DesktopInput&)>& post) {
  withInput([&](platform::DesktopInput& in) { holdingModifiers(in, modifiers, [&] { post(in); }); });
}

void InputInjector::handle(const HostInputEvent& event) {
  VZ_ON_SEQUENCE(thread_);
  if (mode_ != InputMode::dryRun && env_.declareActivity) env_.declareActivity();
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, hostinput::Move>) {
          handleMove(e);
        } else if constexpr (std::is_same_v<T, hostinput::MoveTo>) {
          std::pair<Point, Vector> placed;
          {
            std::lock_guard g(lock_);
            placed = place(e.point);
          }
          postMove(placed.first, placed.second);
        } else if constexpr (std::is_same_v<T, hostinput::MouseMotion>) {
          handleMouseMotion(e);
        } else if constexpr (std::is_same_v<T, hostinput::Button>) {
          handleButton(e.event);
        } else if constexpr (std::is_same_v<T, hostinput::Scroll>) {
          const auto describe = [&e] {
            char buf[160];
            std::snprintf(buf, sizeof buf, "scroll dx=%.1f dy=%.1f phase=%s momentum=%s", e.dx, e.dy, name(e.phase),
                          name(e.momentum));
            return std::string(buf);
          };
          if (shouldPost(Kind::action, describe)) postScroll(e.dx, e.dy, e.phase, e.momentum);
        } else if constexpr (std::is_same_v<T, hostinput::Key>) {
          handleKey(e.event);
        } else if constexpr (std::is_same_v<T, hostinput::Text>) {
          // Remote typing may be a password: the log gets its length, never the text.
          const auto describe = [&e] {
            std::size_t characters = 0;
            for (const auto& run : textRuns(e.text)) characters += run.size();
            return "text (" + std::to_string(characters) + " characters)";
          };
          if (shouldPost(Kind::action, describe)) postText(e.text);
        } else if constexpr (std::is_same_v<T, hostinput::Wheel>) {
          const auto describe = [&e] {
            return "wheel dx=" + std::to_string(e.dx) + " dy=" + std::to_string(e.dy) + " (120ths of a notch)";
          };
          if (shouldPost(Kind::action, describe)) postWheel(e.dx, e.dy);
        } else if constexpr (std::is_same_v<T, hostinput::Gesture>) {
          gestures_.handle(e.event);
        } else if constexpr (std::is_same_v<T, hostinput::Pen>) {
          pen_.handle(e.state);
        } else if constexpr (std::is_same_v<T, hostinput::PenSample>) {
          pen_.handleSample(e.sequence, e.sample);
        } else if constexpr (std::is_same_v<T, hostinput::PenDatagram>) {
          pen_.handleDatagram(e.datagram);
        }
      },
      event);
}

void InputInjector::handleMove(const hostinput::Move& m) {
  Point p;
  bool left = false;
  PointerLeftDesktop callback;
  {
    std::lock_guard g(lock_);
    p = position_ + Vector{m.dx, m.dy};
    if (!desktop_.contains(p) &&
        std::any_of(followDisplays_.begin(), followDisplays_.end(), [&](const Rect& f) { return f.contains(p); })) {
      left = true;
      callback = onPointerLeftDesktop_;
    } else {
      p = clampedLocked(p, desktop_);
    }
    position_ = p;
  }
  postMove(p, {m.dx, m.dy});
  if (left && callback) callback(p);
}

void InputInjector::handleMouseMotion(const hostinput::MouseMotion& m) {
  Point p;
  {
    std::lock_guard g(lock_);
    std::vector<Rect> frames = followDisplays_.empty() ? std::vector<Rect>{desktop_} : followDisplays_;
    p = position_ + Vector{double(m.dx), double(m.dy)};
    if (std::none_of(frames.begin(), frames.end(), [&](const Rect& f) { return f.contains(p); })) {
      auto home = std::find_if(frames.begin(), frames.end(), [&](const Rect& f) { return f.contains(position_); });
      p = clampedLocked(p, home == frames.end() ? desktop_ : *home);
    }
    position_ = p;
  }
  postMove(p, {double(m.dx), double(m.dy)});
}

void InputInjector::postMove(Point to, Vector) {
  if (!noteMove()) return;
  // X moves the pointer to a place; held buttons make it a drag by themselves.
  withInput([&](platform::DesktopInput& in) { in.moveToPoint(to.x, to.y); });
}

void InputInjector::handleButton(const zuzoze::MouseButtonEvent& event) {
  Point at;
  {
    std::lock_guard g(lock_);
    if (event.down) pressedButtons_.insert(event.button);
    else pressedButtons_.erase(event.button);
    at = position_;
  }
  const auto describe = [&] {
    return "button " + std::string(zuzoze::rawValue(event.button)) + " " + (event.down ? "down" : "up") +
           " clicks=" + std::to_string(event.clickCount) + " mods=" + event.modifiers.symbols() + " at (" +
           whole(at.x) + ", " + whole(at.y) + ")";
  };
  if (!shouldPost(Kind::action, describe)) return;
  if (event.down) gestures_.forgetOverview();
  postButton(event, at);
}

void InputInjector::postButton(const zuzoze::MouseButtonEvent& event, Point at) {
  // X counts clicks itself (each client by its own timing), so the click count is not posted.
  auto post = [&](platform::DesktopInput& in) {
    in.moveToPoint(at.x, at.y);
    in.button(desktopButton(event.button), event.down);
  };
  if (event.down) withModifiers(event.modifiers, post);
  else withInput(post);
}

void InputInjector::handleKey(const zuzoze::KeyEvent& event) {
  const auto describe = [&event] {
    return "key " + KeyMap::name(int(event.usage)) + " (usage 0x" + hex(event.usage) + ") " +
           (event.down ? "down" : "up") + " mods=" + event.modifiers.symbols();
  };
  if (!shouldPost(Kind::action, describe)) return;
  if (event.down && event.usage == 41) gestures_.forgetOverview();
  postKey(event);
}

void InputInjector::postKey(const zuzoze::KeyEvent& event) {
  bool posted = false;
  withInput([&](platform::DesktopInput& in) {
    const auto key = in.keyAt(int(event.usage));  // the one lookup of the key
    if (!key) return;
    posted = true;
    if (event.down && !isModifierUsage(event.usage)) holdingModifiers(in, event.modifiers, [&] { in.key(*key, true); });
    else in.key(*key, event.down);
  });
  if (!posted) hostLog("input: no key for usage 0x" + hex(event.usage));
  else sayKeyAnswers("key " + KeyMap::name(int(event.usage)) + (event.down ? " down" : " up"));
}

void InputInjector::postText(const std::string& text) {
  std::u32string lost;
  bool unchecked = false;
  for (const auto& run : textRuns(text)) withInput([&](platform::DesktopInput& in) {
      in.type(run);
      lost += in.untyped();
      unchecked = unchecked || in.typedUnchecked();
    });
  sayKeyAnswers("text");
  if (unchecked && !uncheckedSaid_.exchange(true))
    hostLog("input: the desktop's keyboard layout could not be read; text is typed unchecked, as named symbols, "
            "and what the layout has no key for is lost without a count");
  if (lost.empty()) return;
  // How many, never which: the text may be a password. Which goes to the client's user only.
  hostLog("input: " + std::to_string(lost.size()) + (lost.size() == 1 ? " character" : " characters") +
          " could not be typed: the desktop's keyboard layout has no key for " + (lost.size() == 1 ? "it" : "them"));
  TextLost callback;
  {
    std::lock_guard g(lock_);
    callback = onTextLost_;
  }
  if (callback) callback(lost);
}

void InputInjector::postScroll(double dx, double dy, zuzoze::ScrollPhase phase, zuzoze::MomentumPhase momentum) {
  // Where the desktop scrolls smoothly (Wayland), the pixels go as they are; positive dy scrolls
  // up and positive dx left, the other way round from the desktop's axes.
  const bool finish = phase == zuzoze::ScrollPhase::ended || phase == zuzoze::ScrollPhase::cancelled ||
                      momentum == zuzoze::MomentumPhase::ended;
  bool smooth = false;
  withInput([&](platform::DesktopInput& in) { smooth = in.scroll(-dx, -dy, finish); });
  if (smooth) return;
  // X has no continuous scrolling for XTest or its phases: whole pixels add up to wheel steps.
  int stepX, stepY;
  {
    std::lock_guard g(lock_);
    scrollRemainder_ = scrollRemainder_ + Vector{dx, dy};
    auto [px, py] = takeWhole(scrollRemainder_);
    scrollStepRemainder_ = scrollStepRemainder_ + Vector{px / pixelsPerWheelStep, py / pixelsPerWheelStep};
    std::tie(stepX, stepY) = takeWhole(scrollStepRemainder_);
  }
  if (stepX == 0 && stepY == 0) return;
  // Positive dy scrolls up; positive dx scrolls left (the second wheel's sense).
  withInput([&](platform::DesktopInput& in) {
    using B = platform::PointerButton;
    clickWheel(in, stepY, B::wheelUp, B::wheelDown);
    clickWheel(in, stepX, B::wheelLeft, B::wheelRight);
  });
}

void InputInjector::postWheel(int dx, int dy) {
  int lineX, lineY;
  {
    std::lock_guard g(lock_);
    wheelRemainder_ = wheelRemainder_ + Vector{dx / 120.0, dy / 120.0};
    std::tie(lineX, lineY) = takeWhole(wheelRemainder_);
  }
  if (lineX == 0 && lineY == 0) return;
  // Positive dy scrolls up, positive dx to the right.
  withInput([&](platform::DesktopInput& in) {
    using B = platform::PointerButton;
    clickWheel(in, lineY, B::wheelUp, B::wheelDown);
    clickWheel(in, lineX, B::wheelRight, B::wheelLeft);
  });
}

}  // namespace vzhost
