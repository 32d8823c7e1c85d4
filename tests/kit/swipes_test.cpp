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
