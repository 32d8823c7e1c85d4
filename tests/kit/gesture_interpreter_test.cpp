#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "kit/input/PointerGestureInterpreter.h"

using namespace zuzoze;

namespace {

using Mode = PointerGestureInterpreter::Mode;
using Actions = std::vector<PointerAction>;
using GP = GesturePhase;
using SP = ScrollPhase;
using MP = MomentumPhase;

PointerButton btn(MouseButton b, bool down, int n = 1) { return {b, down, n}; }
PointerButton left(bool down, int n = 1) { return btn(MouseButton::left, down, n); }
PointerScroll scroll(double dx, double dy, SP p, MP m) { return {dx, dy, p, m}; }

bool near(double a, double b) { return std::abs(a - b) < 0.01; }

bool same(const PointerAction& a, const PointerAction& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, PointerMove>) return near(x.dx, y.dx) && near(x.dy, y.dy);
        if constexpr (std::is_same_v<T, PointerScroll>)
          return near(x.dx, y.dx) && near(x.dy, y.dy) && x.phase == y.phase && x.momentum == y.momentum;
        if constexpr (std::is_same_v<T, PointerZoom>) return near(x.magnification, y.magnification) && x.phase == y.phase;
        if constexpr (std::is_same_v<T, PointerRotate>) return near(x.degrees, y.degrees) && x.phase == y.phase;
        if constexpr (std::is_same_v<T, PointerSwipe>)
          return x.axis == y.axis && near(x.delta, y.delta) && x.phase == y.phase;
        if constexpr (std::is_same_v<T, PointerButton> || std::is_same_v<T, PointerMoveTo>) return x == y;
      },
      a);
}

std::string show(const Actions& actions) {
  std::ostringstream s;
  for (const auto& a : actions) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, PointerMove>) s << "move(" << x.dx << "," << x.dy << ") ";
          if constexpr (std::is_same_v<T, PointerMoveTo>) s << "moveTo(" << x.point.x << "," << x.point.y << ") ";
          if constexpr (std::is_same_v<T, PointerButton>)
            s << "button(" << static_cast<int>(x.button) << "," << x.down << "," << x.clickCount << ") ";
          if constexpr (std::is_same_v<T, PointerScroll>)
            s << "scroll(" << x.dx << "," << x.dy << "," << int(x.phase) << "," << int(x.momentum) << ") ";
          if constexpr (std::is_same_v<T, PointerZoom>) s << "zoom(" << x.magnification << "," << int(x.phase) << ") ";
          if constexpr (std::is_same_v<T, PointerRotate>) s << "rotate(" << x.degrees << "," << int(x.phase) << ") ";
          if constexpr (std::is_same_v<T, PointerSwipe>)
            s << "swipe(" << int(x.axis) << "," << x.delta << "," << int(x.phase) << ") ";
        },
        a);
  }
  return s.str();
}

// One step: new touches at t, or a tick at t when `touches` is nothing.
struct Step {
  double t;
  std::optional<Touches> touches;
  Actions want;
};
const std::optional<Touches> tick;

void run(PointerGestureInterpreter& g, const std::vector<Step>& steps, const std::string& name) {
  for (const auto& st : steps) {
    const Actions got = st.touches ? g.update(*st.touches, st.t) : g.tick(st.t);
    const bool ok = got.size() == st.want.size() &&
                    std::equal(got.begin(), got.end(), st.want.begin(), [](auto& a, auto& b) { return same(a, b); });
    EXPECT_TRUE(ok) << name << " at t " << st.t << "\n  got:  " << show(got) << "\n  want: " << show(st.want);
  }
}

void run(Mode mode, const std::vector<Step>& steps, const std::string& name) {
  PointerGestureInterpreter g(mode, {});
  // Direct mode maps a point (x, y) to (x, y) on the host, for readable tests.
  g.directMapping = [](Point p) {
    return std::optional(NormalizedPoint{static_cast<std::uint16_t>(p.x), static_cast<std::uint16_t>(p.y)});
  };
  run(g, steps, name);
}

Touches two(Point a, Point b) { return {{1, a}, {2, b}}; }
Touches three(double dx, double dy) { return {{1, {100 + dx, 100 + dy}}, {2, {140 + dx, 100 + dy}}, {3, {180 + dx, 100 + dy}}}; }
// Two fingers 100 apart, turned by `a` radians about their centre (150, 100).
Touches turned(double a, double half = 50) {
  return two({150 - half * std::cos(a), 100 - half * std::sin(a)}, {150 + half * std::cos(a), 100 + half * std::sin(a)});
}

}  // namespace

TEST(PointerGestureInterpreter, TrackpadSequences) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"tap, double tap, tap-and-drag",
       {{0.00, Touches{{1, {100, 100}}}, {}},
        {0.10, Touches{{1, {103, 101}}}, {}},
        {0.15, Touches{}, {left(true), left(false)}},
        {0.30, Touches{{2, {102, 99}}}, {}},
        {0.40, Touches{}, {left(true, 2), left(false, 2)}},
        {0.60, Touches{{3, {200, 200}}}, {}},
        {0.66, Touches{{3, {215, 200}}}, {left(true), PointerMove{29.44, 0}}},
        {0.70, Touches{{3, {220, 204}}}, {PointerMove{8.854, 7.083}}},
        {0.80, Touches{}, {left(false)}},
        // The drag forgot the last tap: a new tap is a single click.
        {0.90, Touches{{4, {0, 0}}}, {}},
        {0.95, Touches{}, {left(true), left(false)}}}},
      {"hold after a tap starts a drag",
       {{0.00, Touches{{1, {0, 0}}}, {}}, {0.10, Touches{}, {left(true), left(false)}},
        {0.20, Touches{{1, {0, 0}}}, {}}, {0.39, tick, {}}, {0.40, tick, {left(true)}}, {0.50, Touches{}, {left(false)}}}},
      {"taps count up to three",
       {{0.0, Touches{{1, {0, 0}}}, {}}, {0.1, Touches{}, {left(true, 1), left(false, 1)}},
        {0.2, Touches{{1, {90, 0}}}, {}}, {0.3, Touches{}, {left(true, 2), left(false, 2)}},  // distance is no matter
        {0.4, Touches{{1, {0, 0}}}, {}}, {0.5, Touches{}, {left(true, 3), left(false, 3)}},
        {0.6, Touches{{1, {0, 0}}}, {}}, {0.7, Touches{}, {left(true, 3), left(false, 3)}}}},
      {"a slow touch is no tap and ends the tap chain",
       {{0.0, Touches{{1, {0, 0}}}, {}}, {0.1, Touches{}, {left(true), left(false)}},
        {0.2, Touches{{1, {0, 0}}}, {}}, {0.46, Touches{}, {}},
        {0.5, Touches{{1, {0, 0}}}, {}}, {0.6, Touches{}, {left(true), left(false)}}}},
      {"pointing moves at 1.6x when slow",
       {{0.0, Touches{{1, {0, 0}}}, {}}, {0.5, Touches{{1, {20, 0}}}, {PointerMove{32, 0}}},
        {0.6, Touches{{1, {28, 0}}}, {PointerMove{12.8, 0}}}, {0.7, Touches{}, {}}}},
      {"two-finger tap within 0.35 s: right click",
       {{0.0, two({0, 0}, {50, 0}), {}}, {0.35, Touches{}, {btn(MouseButton::right, true), btn(MouseButton::right, false)}}}},
      {"two-finger tap of 0.36 s: nothing", {{0.0, two({0, 0}, {50, 0}), {}}, {0.36, Touches{}, {}}}},
      {"fingers landing apart still right-click",
       {{0.0, Touches{{1, {0, 0}}}, {}}, {0.1, two({0, 0}, {50, 0}), {}}, {0.2, Touches{{2, {50, 0}}}, {}},
        {0.3, Touches{}, {btn(MouseButton::right, true), btn(MouseButton::right, false)}}}},
      {"three-finger tap: middle click",
       {{0.0, three(0, 0), {}}, {0.2, Touches{}, {btn(MouseButton::middle, true), btn(MouseButton::middle, false)}}}},
      {"pinch",
       {{0.00, two({100, 100}, {200, 100}), {}},
        {0.02, two({90, 100}, {210, 100}), {PointerZoom{0, GP::began}}},
        {0.04, two({80, 100}, {220, 100}), {PointerZoom{0.2, GP::changed}}},
        {0.05, two({80, 100}, {220, 100}), {}},
        {0.06, Touches{}, {PointerZoom{0, GP::ended}}}}},
      {"rotation",
       {{0.00, turned(0), {}},
        {0.02, turned(0.1), {}},  // turn 10: not yet
        {0.04, turned(0.3), {PointerRotate{0, GP::began}}},
        {0.06, turned(0.4), {PointerRotate{-5.7296, GP::changed}}},
        {0.08, Touches{{1, {0, 0}}}, {PointerRotate{0, GP::ended}}},
        {0.09, Touches{{1, {50, 0}}}, {}},  // the remaining finger is ignored
        {0.10, Touches{}, {}}}},
      {"three-finger swipe left",
       {{0.00, three(0, 0), {}},
        {0.02, three(-10, 0), {}},
        {0.04, three(-20, 0), {PointerSwipe{SwipeAxis::horizontal, 0, GP::began},
                               PointerSwipe{SwipeAxis::horizontal, -0.0909, GP::changed}}},
        {0.06, three(-42, 0), {PointerSwipe{SwipeAxis::horizontal, -0.1, GP::changed}}},
        {0.08, Touches{{1, {0, 0}}, {2, {1, 1}}}, {PointerSwipe{SwipeAxis::horizontal, 0, GP::ended}}},
        {0.10, Touches{}, {}}}},
      {"equal travel swipes horizontally; up is a positive vertical delta",
       {{0.00, three(0, 0), {}},
        {0.02, three(10, 10), {PointerSwipe{SwipeAxis::horizontal, 0, GP::began},
                               PointerSwipe{SwipeAxis::horizontal, 10.0 / 220, GP::changed}}},
        {0.03, Touches{}, {PointerSwipe{SwipeAxis::horizontal, 0, GP::ended}}},
        {1.00, three(0, 0), {}},
        {1.02, three(0, -13), {PointerSwipe{SwipeAxis::vertical, 0, GP::began},
                               PointerSwipe{SwipeAxis::vertical, 13.0 / 220, GP::changed}}}}},
      {"resting finger with another moving: drag",
       {{0.00, Touches{{1, {100, 100}}}, {}},
        {0.20, two({100, 100}, {200, 100}), {}},
        {0.25, two({101, 100}, {205, 100}), {}},  // within the slop: nothing yet
        {0.30, two({101, 100}, {220, 100}), {left(true), PointerMove{45.65, 0}}},  // 20 from its start at 400/s
        {0.40, two({101, 100}, {230, 100}), {PointerMove{16.43, 0}}},
        {0.50, Touches{{2, {240, 100}}}, {left(false)}},  // the resting finger lifts
        {0.60, Touches{}, {}}}},
      {"a second finger on a moving finger does not rest: scroll",
       {{0.00, Touches{{1, {100, 100}}}, {}},
        {0.05, two({100, 100}, {200, 100}), {}},
        {0.10, two({100, 110}, {200, 110}), {scroll(0, 15, SP::began, MP::none)}},
        {0.20, Touches{}, {scroll(0, 0, SP::ended, MP::none)}}}},
  };
  for (const auto& c : cases) run(Mode::trackpad, c.steps, c.name);
}

TEST(PointerGestureInterpreter, ScrollHandsOverToMomentum) {
  PointerGestureInterpreter g(Mode::trackpad, {});
  run(g,
      {{0.000, two({100, 100}, {140, 100}), {}},
       {0.016, two({100, 104}, {140, 104}), {}},
       {0.033, two({100, 110}, {140, 110}), {scroll(0, 15, SP::began, MP::none)}},
       {0.050, two({100, 120}, {140, 120}), {scroll(0, 15, SP::changed, MP::none)}},
       {0.066, two({100, 130}, {140, 130}), {scroll(0, 15, SP::changed, MP::none)}},
       {0.080, Touches{}, {scroll(0, 0, SP::ended, MP::none), scroll(0, 10.84, SP::none, MP::began)}},
       {0.080 + 1.0 / 60, tick, {}},  // not after the momentum's last time
       {0.080 + 2.0 / 60, tick, {scroll(0, 10.22, SP::none, MP::changed)}}},
      "scroll");
  EXPECT_TRUE(g.isActive());
  double t = 0.080 + 2.0 / 60;
  Actions last;
  while (g.isActive() && t < 5) {
    t += 1.0 / 60;
    last = g.tick(t);
  }
  EXPECT_FALSE(g.isActive());
  EXPECT_NEAR(t, 0.08 + 1.0 / 60 + 0.99, 0.03);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(same(last[0], scroll(0, 0, SP::none, MP::ended)));
}

TEST(PointerGestureInterpreter, MomentumEdges) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a touch during momentum ends it first",
       {{0.00, two({0, 0}, {40, 0}), {}},
        {0.02, two({0, 10}, {40, 10}), {scroll(0, 15, SP::began, MP::none)}},
        {0.04, two({0, 30}, {40, 30}), {scroll(0, 30, SP::changed, MP::none)}},
        {0.05, Touches{}, {scroll(0, 0, SP::ended, MP::none), scroll(0, 11.79, SP::none, MP::began)}},
        {0.06, Touches{{5, {0, 0}}}, {scroll(0, 0, SP::none, MP::ended)}}}},
      {"last move 0.08 s before the lift: no momentum",
       {{1.00, two({0, 0}, {40, 0}), {}},
        {1.02, two({0, 10}, {40, 10}), {scroll(0, 15, SP::began, MP::none)}},
        {1.04, two({0, 30}, {40, 30}), {scroll(0, 30, SP::changed, MP::none)}},
        {1.12, Touches{}, {scroll(0, 0, SP::ended, MP::none)}},
        {1.13, tick, {}}}},
      {"slow scroll: no momentum",
       {{0.0, two({0, 0}, {40, 0}), {}},
        {0.1, two({0, 7}, {40, 7}), {scroll(0, 10.5, SP::began, MP::none)}},
        {0.2, two({0, 17}, {40, 17}), {scroll(0, 15, SP::changed, MP::none)}},  // 75 points/s smoothed
        {0.21, Touches{}, {scroll(0, 0, SP::ended, MP::none)}}}},
      {"a third finger pauses a scroll; it goes on when it lifts",
       {{0.00, two({0, 0}, {40, 0}), {}},
        {0.10, two({0, 10}, {40, 10}), {scroll(0, 15, SP::began, MP::none)}},
        {0.20, Touches{{1, {0, 20}}, {2, {40, 20}}, {3, {80, 20}}}, {}},
        {0.30, Touches{{1, {0, 40}}, {2, {40, 40}}, {3, {80, 40}}}, {}},
        {0.40, two({0, 44}, {40, 44}), {scroll(0, 6, SP::changed, MP::none)}},
        {0.50, Touches{}, {scroll(0, 0, SP::ended, MP::none)}}}},
  };
  for (const auto& c : cases) run(Mode::trackpad, c.steps, c.name);
}

TEST(PointerGestureInterpreter, DirectSequences) {
  auto at = [](int x, int y) { return PointerMoveTo{{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)}}; };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"tap places and clicks",
       {{0.0, Touches{{1, {10, 20}}}, {at(10, 20)}}, {0.2, Touches{}, {left(true), left(false)}}}},
      {"second tap 45 points away is a new single click",
       {{0.0, Touches{{1, {0, 0}}}, {at(0, 0)}}, {0.1, Touches{}, {left(true), left(false)}},
        {0.2, Touches{{1, {45, 0}}}, {at(45, 0)}}, {0.3, Touches{}, {left(true), left(false)}}}},
      {"second tap 39 points away is a double click",
       {{0.0, Touches{{1, {0, 0}}}, {at(0, 0)}}, {0.1, Touches{}, {left(true), left(false)}},
        {0.2, Touches{{1, {39, 0}}}, {at(39, 0)}}, {0.3, Touches{}, {left(true, 2), left(false, 2)}}}},
      {"moving drags",
       {{0.0, Touches{{1, {0, 0}}}, {at(0, 0)}}, {0.1, Touches{{1, {11, 0}}}, {at(11, 0), left(true)}},
        {0.2, Touches{{1, {30, 5}}}, {at(30, 5)}}, {0.3, Touches{}, {left(false)}}}},
      {"long press drags; a second finger does not end it",
       {{0.0, Touches{{1, {5, 5}}}, {at(5, 5)}}, {0.39, tick, {}}, {0.40, tick, {at(5, 5), left(true)}},
        {0.5, two({6, 5}, {100, 100}), {}}, {0.6, Touches{{1, {8, 5}}}, {at(8, 5)}},
        {0.7, Touches{}, {left(false)}}}},
  };
  for (const auto& c : cases) run(Mode::direct, c.steps, c.name);
}

TEST(PointerGestureInterpreter, DirectWithoutMappingStillReleasesTheDrag) {
  PointerGestureInterpreter g(Mode::direct, {});
  run(g,
      {{0.0, Touches{{1, {0, 0}}}, {}}, {0.1, Touches{{1, {20, 0}}}, {}}, {0.5, tick, {}}, {0.6, Touches{}, {left(false)}}},
      "no mapping");
}

TEST(PointerGestureInterpreter, CancelClosesWhatIsUnderWay) {
  PointerGestureInterpreter g(Mode::trackpad, {});
  g.update({{1, {0, 0}}}, 0.0);
  g.update({}, 0.1);  // a tap
  g.update({{1, {0, 0}}}, 0.2);
  g.update({{1, {30, 0}}}, 0.3);  // dragging
  Actions got = g.cancel();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(same(got[0], left(false)));
  EXPECT_FALSE(g.isActive());
  // The last tap is forgotten: the next tap is a single click.
  g.update({{1, {0, 0}}}, 0.4);
  got = g.update({}, 0.45);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(same(got[0], left(true, 1)));
  // A fast scroll cancelled mid-way hands over to momentum.
  g.update(two({0, 0}, {40, 0}), 1.00);
  g.update(two({0, 10}, {40, 10}), 1.02);
  g.update(two({0, 30}, {40, 30}), 1.04);
  got = g.cancel();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(same(got[0], scroll(0, 0, SP::ended, MP::none)));
  EXPECT_TRUE(g.isActive());
  EXPECT_TRUE(same(g.cancel().at(0), scroll(0, 0, SP::none, MP::ended)));
  EXPECT_FALSE(g.isActive());
}

TEST(PointerGestureInterpreter, ModeRawValues) {
  for (auto m : PointerGestureInterpreter::allModes) EXPECT_EQ(PointerGestureInterpreter::modeFromRaw(rawValue(m)), m);
  EXPECT_EQ(rawValue(Mode::direct), "direct");
  EXPECT_EQ(PointerGestureInterpreter::modeFromRaw("Trackpad"), std::nullopt);
}
