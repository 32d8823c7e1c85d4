#include <gtest/gtest.h>

#include "kit/input/TrackpadSwipes.h"

using namespace zuzoze;

namespace {

using A = SwipeAction;

// n fingers 20 points apart, all moved by (dx, dy); y grows upward.
Touches fingers(int n, double dx, double dy) {
  Touches t;
  for (int i = 0; i < n; ++i) t[i] = {100.0 + 20 * i + dx, 100.0 + dy};
  return t;
}

struct Step {
  int fingers;
  double dx, dy;
  std::vector<A> actions;
};

void run(const std::vector<Step>& steps, const char* name) {
  TrackpadSwipes s;
  int i = 0;
  for (const auto& st : steps) {
    EXPECT_EQ(s.update(fingers(st.fingers, st.dx, st.dy)), st.actions) << name << " step " << i;
    ++i;
  }
}

}  // namespace

TEST(TrackpadSwipes, SwipesToActions) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"app switching right, then back",
       {{3, 0, 0, {}}, {3, 10, 0, {}}, {3, 35, 0, {}}, {3, 36, 0, {A::switchApp(true)}},
        {3, 79, 0, {}}, {3, 80, 0, {A::switchApp(true)}}, {3, 36, 0, {A::switchApp(false)}},
        {2, 36, 0, {A::switchAppDone()}}}},
      {"one fast move makes several steps",
       {{3, 0, 0, {}}, {3, -80, 0, {A::switchApp(false), A::switchApp(false)}}, {0, 0, 0, {A::switchAppDone()}}}},
      {"no steps, no done", {{3, 0, 0, {}}, {3, 20, 0, {}}, {2, 20, 0, {}}}},
      {"four fingers left: next desktop once",
       {{4, 0, 0, {}}, {4, -35, 0, {}}, {4, -36, 0, {A::desktop(true)}}, {4, -200, 0, {}}, {4, 200, 0, {}}}},
      {"four fingers right: previous desktop", {{4, 0, 0, {}}, {4, 36, 0, {A::desktop(false)}}}},
      {"five fingers count as four", {{5, 0, 0, {}}, {5, -40, 0, {A::desktop(true)}}}},
      {"three become four while undecided",
       {{3, 0, 0, {}}, {4, -5, 0, {}}, {4, -40, 0, {A::desktop(true)}}}},
      {"up: task view", {{3, 0, 0, {}}, {3, 0, 35, {}}, {3, 0, 36, {A::taskView()}}, {3, 0, 100, {}}}},
      {"down: show desktop", {{4, 0, 0, {}}, {4, 0, -36, {A::showDesktop()}}}},
      {"equal travel is vertical", {{3, 0, 0, {}}, {3, 30, 30, {}}, {3, 30, 36, {A::taskView()}}}},
      {"a new swipe after lifting", {{3, 0, 0, {}}, {3, 0, 40, {A::taskView()}}, {0, 0, 0, {}},
                                     {3, 0, 0, {}}, {3, 0, -40, {A::showDesktop()}}}},
  };
  for (const auto& c : cases) run(c.steps, c.name);
}

TEST(TrackpadSwipes, DirectionWaitsForTheSlop) {
  TrackpadSwipes s;
  s.update(fingers(3, 0, 0));
  EXPECT_TRUE(s.isTracking());
  s.update(fingers(3, 9, 0));
  EXPECT_EQ(s.direction(), TrackpadSwipes::Direction::undecided);
  s.update(fingers(3, 11, 0));
  EXPECT_EQ(s.direction(), TrackpadSwipes::Direction::horizontal);
  // Vertical movement no longer counts once the swipe is horizontal.
  EXPECT_EQ(s.update(fingers(3, 11, 100)), std::vector<A>{});
  s.update({});
  EXPECT_FALSE(s.isTracking());
}

TEST(TrackpadSwipes, OnlySharedFingersMove) {
  // A finger that lands mid-swipe contributes nothing until it has a previous point.
  // (A fourth finger while undecided also makes it a four-finger swipe.)
  TrackpadSwipes s;
  s.update(fingers(3, 0, 0));
  Touches t = fingers(3, 0, 20);
  t[9] = {0, -500};
  EXPECT_EQ(s.update(t), std::vector<A>{});
  t = fingers(3, 0, 36);
  t[9] = {0, -484};  // moves with the others from now on
  EXPECT_EQ(s.update(t), std::vector<A>{A::taskView()});
}

#include "kit/input/WindowsSwipeKeys.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace swipes_test {

namespace {
constexpr std::uint32_t S = 1, C = 2, O = 4, M = 8;
KeyOut K(int usage, bool down, std::uint32_t mods) { return {usage, down, KeyModifiers(mods)}; }
// The chord of two keys with the modifiers the first one gives.
std::vector<KeyOut> chord2(int mod, std::uint32_t mods, int key) {
  return {K(mod, 1, mods), K(key, 1, mods), K(key, 0, mods), K(mod, 0, 0)};
}
}  // namespace

TEST(WindowsSwipeKeys, ActionsToKeys) {
  const struct {
    const char* name;
    bool hostSwaps;
    std::vector<A> actions;
    std::vector<KeyOut> keys;
  } cases[] = {
      {"backward step holds Alt and adds Shift", false, {A::switchApp(false), A::switchAppDone()},
       {K(226, 1, O), K(225, 1, O | S), K(43, 1, O | S), K(43, 0, O | S), K(225, 0, O), K(226, 0, 0)}},
      {"two steps press Alt once", false, {A::switchApp(true), A::switchApp(true)},
       {K(226, 1, O), K(43, 1, O), K(43, 0, O), K(43, 1, O), K(43, 0, O)}},
      {"done without a held switcher: nothing", false, {A::switchAppDone()}, {}},
      {"next desktop", false, {A::desktop(true)},
       {K(224, 1, C), K(227, 1, C | M), K(79, 1, C | M), K(79, 0, C | M), K(227, 0, C), K(224, 0, 0)}},
      {"previous desktop, swapped host", true, {A::desktop(false)},
       {K(227, 1, M), K(224, 1, C | M), K(80, 1, C | M), K(80, 0, C | M), K(224, 0, M), K(227, 0, 0)}},
      {"task view, swapped host", true, {A::taskView()}, chord2(224, C, 43)},
  };
  for (const auto& c : cases) {
    WindowsSwipeKeys w(c.hostSwaps);
    std::vector<KeyOut> keys;
    for (const auto& a : c.actions) {
      auto k = w.keys(a);
      keys.insert(keys.end(), k.begin(), k.end());
    }
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

TEST(WindowsSwipeKeys, OppositeSwipeClosesTheOpenedView) {
  const auto winTab = chord2(227, M, 43);
  const auto winD = chord2(227, M, 7);
  const struct {
    std::vector<A> actions;
    std::vector<std::vector<KeyOut>> keys;
    std::optional<A> opened;
  } cases[] = {
      {{A::taskView(), A::taskView()}, {winTab, winTab}, std::nullopt},
      {{A::showDesktop(), A::taskView()}, {winD, winD}, std::nullopt},
      {{A::taskView(), A::showDesktop()}, {winTab, winTab}, std::nullopt},
      {{A::showDesktop()}, {winD}, A::showDesktop()},
      {{A::taskView(), A::desktop(true), A::showDesktop()},
       {winTab,
        {K(224, 1, C), K(227, 1, C | M), K(79, 1, C | M), K(79, 0, C | M), K(227, 0, C), K(224, 0, 0)},
        winD},
       A::showDesktop()},
  };
  for (const auto& c : cases) {
    WindowsSwipeKeys w;
    for (std::size_t i = 0; i < c.actions.size(); ++i) EXPECT_EQ(w.keys(c.actions[i]), c.keys[i]) << i;
    EXPECT_EQ(w.opened(), c.opened);
  }
  WindowsSwipeKeys w;
  w.keys(A::taskView());
  w.forget();
  EXPECT_EQ(w.keys(A::showDesktop()), winD);
}

TEST(WindowsSwipeKeys, ReleaseAllLetsTheSwitcherGo) {
  WindowsSwipeKeys w;
  EXPECT_TRUE(w.releaseAll().empty());
  w.keys(A::taskView());
  w.keys(A::switchApp(true));
  EXPECT_FALSE(w.opened());  // a switch forgets the opened view
  EXPECT_TRUE(w.switcherHeld());
  EXPECT_EQ(w.releaseAll(), std::vector<KeyOut>{K(226, 0, 0)});
  EXPECT_FALSE(w.switcherHeld());
  EXPECT_TRUE(w.releaseAll().empty());
}

}  // namespace swipes_test
