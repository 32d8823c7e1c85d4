// The pen self-test's run against a recording system (real injectors posting into fakes), its
// comparison of received events with the script's wants, and the read-back of the tablet
// reports the injector builds.
#include <gtest/gtest.h>

#include <cmath>

#include "app/host/selftest/FakePenSystem.h"
#include "app/host/selftest/PenSelfTest.h"
#include "tests/app/host/LogLines.h"

using vzhost::FakePenSystem;
using vzhost::PenSelfTest;
using Got = PenSelfTest::Got;
using Want = PenSelfTest::Want;

namespace {

const zuzoze::Rect kBounds{0, 0, 1280, 800};

std::vector<std::string> penLines(vztest::LogLines& log) {
  std::vector<std::string> out;
  for (const auto& l : log.all())
    if (l.rfind("self-test pen: ", 0) == 0) out.push_back(l);
  return out;
}

// What a window that receives exactly the wanted events records.
std::vector<Got> perfect(const std::vector<Want>& wants, zuzoze::Rect b) {
  std::vector<Got> out;
  for (const auto& w : wants) {
    Got g;
    g.type = w.type;
    g.pointing = w.pointing;
    g.entering = w.entering;
    g.clicks = w.clicks;
    if (!w.plain) g.device = PenSelfTest::tabletName;
    if (w.sample) {
      const auto& s = *w.sample;
      g.place = {b.x + s.x / 65535.0 * b.width, b.y + s.y / 65535.0 * b.height};
      if (w.plain) {
        g.place = {std::floor(g.place.x), std::floor(g.place.y)};
      } else {
        g.tabletPoint = true;
        g.pressure = float(s.pressure / 65535.0);
        g.tilt = {s.tiltX / 90.0, s.tiltY / -90.0};
        g.rotation = s.twist;
        g.buttons = (w.contact ? 1 : 0) | (w.barrel ? 2 : 0);
      }
    }
    out.push_back(g);
    if (g.tabletPoint) {  // tablet points of their own never count
      Got point;
      point.type = PenSelfTest::tabletPoint;
      out.push_back(point);
    }
  }
  return out;
}

std::function<std::vector<Got>(int)> perfectAnswers(zuzoze::Rect b) {
  return [b](int step) { return perfect(PenSelfTest::script(b)[std::size_t(step)].wants, b); };
}

}  // namespace

TEST(PenSelfTest, WithoutATabletThePenStepsAreSkippedAndTheRunFails) {
  vztest::LogLines log;
  FakePenSystem s;
  s.x11->pointer = {640, 400};
  PenSelfTest::runScript(s, false);
  const auto lines = penLines(log);
  ASSERT_EQ(lines.size(), 1u + 5 + 1 + 1 + 16 + 2 + 2 + 1) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "self-test pen: trusted for input: true");
  EXPECT_EQ(lines[6], "self-test pen: ok   the events as built, read by AppKit");
  EXPECT_EQ(lines[7], "self-test pen: display 1 \"Main\", 1280x800 points at (0, 0), 1280x800 pixels, scale 1.0");
  EXPECT_EQ(lines[8], "self-test pen: skip the pen comes, hovering: no pen tablet (/dev/uinput: No such file or directory)");
  EXPECT_EQ(lines[23], "self-test pen: skip the session ends with the tip down: lifted and taken away: no pen tablet "
                       "(/dev/uinput: No such file or directory)");
  // P0 lies at (489.75, 319.5): the pointer lands on pixel (489, 319).
  EXPECT_EQ(lines[24], "self-test pen: ok   a plain pointer put at the same place (a)");
  EXPECT_EQ(lines[25], "self-test pen:        moved at (489.00, 319.00) pressure 0.0000 clicks 0 (no tablet data)");
  EXPECT_EQ(lines[26], "self-test pen: ok   a plain pointer put at the same place (b)");
  EXPECT_EQ(lines.back(),
            "self-test pen: 6 of 6 checks held on 1 display(s) (16 pen steps skipped: no pen tablet): FAIL");
  EXPECT_EQ(s.exitStatus, 1);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"show 0", "close", "remove virtual", "warp 640 400"}));
}

TEST(PenSelfTest, AWorkingTabletHoldsAll22ChecksOnOneDisplay) {
  vztest::LogLines log;
  FakePenSystem s;
  s.hasTablet = true;
  s.answer = perfectAnswers(kBounds);
  PenSelfTest::runScript(s, false);
  const auto lines = penLines(log);
  EXPECT_EQ(lines.back(), "self-test pen: 22 of 22 checks held on 1 display(s): PASS");
  EXPECT_EQ(s.exitStatus, 0);
  // A step that held lists its events but not its tablet points.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("tablet point at") != l.npos; }), 0);
  // The tablet got the pen's states: it came, touched at 0.25, drew, ... and went at the end.
  const auto reports = s.pen->take();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.front().inRange);
  EXPECT_FALSE(reports.back().inRange);
}

TEST(PenSelfTest, SetUpFailuresFailTheRunWithoutCountingAsFailedChecks) {
  struct Case {
    std::vector<PenSelfTest::Screen> screens;
    bool virtualDisplay;
    std::vector<std::string> failures;
    std::string summary;
    int status;
  } cases[] = {
      // No display made and only one screen: two failures that are no checks.
      {{{1, "Main", kBounds, zuzoze::Size{1280, 800}, 1}},
       true,
       {"self-test pen: FAIL: no display could be made", "self-test pen: FAIL: the display made is not on the plim"},
       "self-test pen: 22 of 22 checks held on 1 display(s): FAIL",
       1},
      // No screens at all: only the read-back.
      {{}, false, {}, "self-test pen: 1 of 1 checks held on 0 display(s): PASS", 0},
      // A screen that is no display is skipped without a line.
      {{{std::nullopt, "Elsewhere", kBounds, std::nullopt, 2}}, false, {},
       "self-test pen: 1 of 1 checks held on 1 display(s): PASS", 0},
  };
  for (const auto& c : cases) {
    vztest::LogLines log;
    FakePenSystem s;
    s.hasTablet = true;
    s.screenList = c.screens;
    s.answer = perfectAnswers(kBounds);
    PenSelfTest::runScript(s, c.virtualDisplay);
    const auto lines = penLines(log);
    std::vector<std::string> failures;
    for (const auto& l : lines)
      if (l.find(": FAIL") != l.npos && l != lines.back()) failures.push_back(l);
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(lines.back(), c.summary);
    EXPECT_EQ(s.exitStatus, c.status);
  }
}

TEST(PenSelfTest, AProbeWindowOffItsDisplayFailsOneCheckAndRunsNoSteps) {
  vztest::LogLines log;
  FakePenSystem s;
  s.probeLands = false;
  PenSelfTest::runScript(s, false);
  const auto lines = penLines(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "self-test pen: FAIL: the probe window is not on the display");
  EXPECT_EQ(lines.back(), "self-test pen: 1 of 2 checks held on 1 display(s): FAIL");
  EXPECT_EQ(s.exitStatus, 1);
}

TEST(PenSelfTest, AFailedStepListsItsProblemsAndEveryEventItGot) {
  vztest::LogLines log;
  FakePenSystem s;
  s.hasTablet = true;
  s.answer = [](int step) {
    auto got = perfect(PenSelfTest::script(kBounds)[std::size_t(step)].wants, kBounds);
    if (step == 2) got[0].pressure = 0.5f;        // the tip touches
    if (step == 4) got.push_back(Got{});          // a datagram that should have been dropped moved the pointer
    if (step == 13) got.push_back(Got{PenSelfTest::tabletPoint});  // tablet points alone never count
    return got;
  };
  s.x11->pointer = {0, 0};
  PenSelfTest::runScript(s, false);
  const auto lines = penLines(log);
  auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text); };
  auto tip = at("self-test pen: FAIL the tip touches: event 1: pressure 0.5000 for 0.2500");
  ASSERT_NE(tip, lines.end());
  EXPECT_EQ(tip[1].rfind("self-test pen:        left down at (", 0), 0u) << tip[1];
  EXPECT_EQ(tip[2], "self-test pen:        tablet point at (0.00, 0.00) pressure 0.0000 clicks 0 (no tablet data)");
  EXPECT_NE(at("self-test pen: FAIL a datagram older than that one is dropped: 1 event(s) for 0"), lines.end());
  EXPECT_NE(at("self-test pen: ok   a datagram for a pen that is gone is ignored"), lines.end());
  EXPECT_EQ(lines.back(), "self-test pen: 20 of 22 checks held on 1 display(s): FAIL");
  EXPECT_EQ(s.exitStatus, 1);
}

TEST(PenSelfTest, ComparisonsOfRowsWithWants) {
  const auto steps = PenSelfTest::script(kBounds);
  const auto& touch = steps[2].wants;      // left down P2, contact, 1 click
  const auto& comes = steps[0].wants;      // proximity pen entering; moved P0
  const auto& placedA = steps[16].wants;   // moved P0, plain
  auto base = [](const std::vector<Want>& w) { return perfect(w, kBounds); };
  struct Case {
    const char* what;
    std::vector<Want> wants;
    std::function<void(std::vector<Got>&)> change;
    std::vector<std::string> problems;
  } cases[] = {
      {"as wanted", touch, [](auto&) {}, {}},
      {"x off by more than 0.02", touch, [](auto& g) { g[0].place.x += 0.021; },
       {"event 1: x 540.0292 for 540.0082"}},
      {"x off by less", touch, [](auto& g) { g[0].place.x += 0.019; }, {}},
      {"wrong type and clicks", touch,
       [](auto& g) {
         g[0].type = PenSelfTest::rightDown;
         g[0].clicks = 2;
       },
       {"event 1: type 3 for 1", "event 1: 2 click(s) for 1"}},
      {"tilt, rotation, buttons and device", touch,
       [](auto& g) {
         g[0].tilt.y = 0;
         g[0].rotation = 122.9f;
         g[0].buttons = 3;
         g[0].device = "Virtual core XTEST pointer";
       },
       {"event 1: tilt y 0.0000 for 0.5000", "event 1: rotation 122.9000 for 123.0000", "event 1: buttons 3 for 1",
        "event 1: device Virtual core XTEST pointer"}},
      {"no tablet data", touch, [](auto& g) { g[0].tabletPoint = false; }, {"event 1: not a tablet point"}},
      {"proximity: only its end, direction and device count", comes,
       [](auto& g) {
         g[0].place = {5, 5};
         g[0].pointing = PenSelfTest::eraser;
         g[0].entering = false;
       },
       {"event 1: the wrong end of the pen", "event 1: coming for going, or the other way"}},
      {"the X driver's name for one end of the tablet", comes,
       [](auto& g) { g[0].device = std::string(PenSelfTest::tabletName) + " Pen"; }, {}},
      {"another device", comes, [](auto& g) { g[0].device = "Virtual core XTEST pointer"; },
       {"event 1: device Virtual core XTEST pointer"}},
      {"a missing event", comes, [](auto& g) { g.erase(g.begin() + 1, g.end()); }, {"1 event(s) for 2"}},
      {"tablet data on a plain pointer", placedA, [](auto& g) { g[0].tabletPoint = true; },
       {"event 1: tablet data on a plain mouse's event"}},
      {"a plain pointer off its whole pixel", placedA, [](auto& g) { g[0].place.y += 0.5; },
       {"event 1: y 319.5000 for 319.0000"}},
  };
  for (const auto& c : cases) {
    auto got = base(c.wants);
    c.change(got);
    EXPECT_EQ(PenSelfTest::problems(got, c.wants, kBounds), c.problems) << c.what;
  }
}

TEST(PenSelfTest, ReadBackOfTheTabletReports) {
  vztest::LogLines log;
  EXPECT_TRUE(PenSelfTest::readBack());
  EXPECT_EQ(penLines(log),
            (std::vector<std::string>{
                "self-test pen:        proximity enter eraser device vuzorud pen",
                "self-test pen:        moved at (100.50, 200.25) pressure 0.0000 clicks 0 tablet point: tilt 0.333, "
                "0.500 rotation 123.0 buttons 0 device vuzorud pen",
                "self-test pen:        left down at (100.50, 200.25) pressure 0.2500 clicks 1 tablet point: tilt "
                "0.333, 0.500 rotation 123.0 buttons 1 device vuzorud pen",
                "self-test pen:        left up at (100.50, 200.25) pressure 0.0000 clicks 1 tablet point: tilt 0.333, "
                "0.500 rotation 123.0 buttons 0 device vuzorud pen",
                "self-test pen:        proximity leave eraser device vuzorud pen",
                "self-test pen: ok   the events as built, read by AppKit",
            }));
}
