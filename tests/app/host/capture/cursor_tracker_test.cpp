// The cursor tracker with scripted providers, then on a private Xvfb whose root cursor changes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <tuple>

#include "tests/app/host/XServer.h"
#include "app/host/capture/CursorTracker.h"
#include "tests/support/TestDesktop.h"

using namespace vzhost;
using zuzoze::datagram::CursorPosition;

namespace {

platform::CursorImage image(int size, std::uint32_t colour, int hot = 0) {
  platform::CursorImage c;
  c.width = c.height = size;
  c.hotX = c.hotY = hot;
  c.argb.assign(std::size_t(size) * size, colour);
  return c;
}

struct Scripted {
  CursorTracker tracker{vztest::desktop()};
  zuzoze::Point at{50, 50};
  zuzoze::Rect desktop{0, 0, 100, 100};
  std::optional<platform::CursorImage> cursor = image(8, 0xff000000);
  std::vector<CursorPosition> positions;
  std::vector<zuzoze::CursorShape> shapes;

  Scripted() {
    tracker.positionProvider = [this] { return at; };
    tracker.desktopProvider = [this] { return desktop; };
    tracker.shapeProvider = [this] { return cursor; };
    tracker.eventSource = nullptr;
    tracker.start([this](const zuzoze::DatagramMessage& m) { positions.push_back(std::get<CursorPosition>(m)); },
                  [this](const zuzoze::CursorShape& s) { shapes.push_back(s); });
    tracker.stop();  // reads are driven by hand
  }
  void reads(int n) {
    for (int i = 0; i < n; ++i) tracker.reportPosition();
  }
};

QSize pngSize(const std::optional<zuzoze::Bytes>& png) {
  if (!png) return {};
  return QImage::fromData(png->data(), int(png->size()), "PNG").size();
}

}  // namespace

TEST(CursorTracker, StillCursorIsReportedAtFirstAndOnTheSecondsReport) {
  Scripted s;
  s.tracker.reportShape();
  s.reads(30);
  s.tracker.reportShape();
  s.tracker.reportPosition(true);  // the once-a-second report
  s.reads(30);
  ASSERT_EQ(s.positions.size(), 2u);
  EXPECT_EQ(s.positions[0], (CursorPosition{{32768, 32768}, true, 1, false}));
  EXPECT_EQ(s.positions[1], s.positions[0]);
  EXPECT_EQ(s.shapes.size(), 1u);  // no change of cursor, no further shape

  s.desktop = {};  // an empty desktop stops position reports
  s.tracker.reportPosition(true);
  EXPECT_EQ(s.positions.size(), 2u);
}

TEST(CursorTracker, OutsideTheDesktopIsClampedAndInvisible) {
  Scripted s;
  s.desktop = {100, 0, 100, 100};
  s.at = {50, 150};
  s.reads(1);
  s.at = {200, 100};  // the far edges count as inside
  s.reads(1);
  s.at = {150, 25};
  s.reads(1);
  ASSERT_EQ(s.positions.size(), 3u);
  EXPECT_EQ(s.positions[0].point, (zuzoze::NormalizedPoint{0, 65535}));
  EXPECT_FALSE(s.positions[0].visible);
  EXPECT_EQ(s.positions[1].point, (zuzoze::NormalizedPoint{65535, 65535}));
  EXPECT_TRUE(s.positions[1].visible);
  EXPECT_EQ(s.positions[2].point, (zuzoze::NormalizedPoint{32768, 16384}));
}

TEST(CursorTracker, ShapesAreNumberedAndTheirPicturesSentOnce) {
  Scripted s;
  s.tracker.reportShape();
  ASSERT_EQ(s.shapes.size(), 1u);
  EXPECT_EQ(s.shapes[0].id, 1u);
  EXPECT_EQ(pngSize(s.shapes[0].png), QSize(16, 16));  // two pixels per point

  s.cursor = image(12, 0xffffffff, 3);
  s.tracker.reportShape();
  ASSERT_EQ(s.shapes.size(), 2u);
  EXPECT_EQ(s.shapes[1], (zuzoze::CursorShape{2, 12, 12, 3, 3, s.shapes[1].png}));
  EXPECT_EQ(pngSize(s.shapes[1].png), QSize(24, 24));
  s.reads(1);
  EXPECT_EQ(s.positions.back().shapeID, 2u);

  s.cursor = image(8, 0xff000000);
  s.tracker.reportShape();  // back to the first, known by id
  ASSERT_EQ(s.shapes.size(), 3u);
  EXPECT_EQ(s.shapes[2].id, 1u);
  EXPECT_FALSE(s.shapes[2].png);

  s.cursor.reset();  // no cursor: no shape report, positions go on
  s.at = {10, 10};
  s.tracker.reportShape();
  s.reads(1);
  EXPECT_EQ(s.shapes.size(), 3u);
  EXPECT_EQ(s.positions.back().point, zuzoze::NormalizedPoint::fromFractions(0.1, 0.1));

  // After a display switch everything goes out again, the picture included.
  s.cursor = image(8, 0xff000000);
  s.tracker.forget();
  const auto before = s.positions.size();
  s.tracker.reportShape();
  s.reads(1);
  ASSERT_EQ(s.shapes.size(), 4u);
  EXPECT_EQ(s.shapes[3].id, 1u);
  EXPECT_TRUE(s.shapes[3].png);
  EXPECT_EQ(s.positions.size(), before + 1);
}

// A scaled monitor's cursor comes in its finer pixels: the shape goes in the desktop's units, as
// the position does, its picture at two pixels to the unit; the same bitmap at another scale is
// another shape.
TEST(CursorTracker, AScaledMonitorsCursorIsSizedInTheDesktopsUnits) {
  struct Case {
    int pixels, hot;
    double scale;
    double size, hotSpot;
    int png;
  };
  const Case cases[] = {
      {24, 4, 1, 24, 4, 48},  {48, 8, 2, 24, 4, 48}, {36, 6, 1.5, 24, 4, 48},
      {48, 9, 2, 24, 4.5, 48},  // half a point
      {24, 4, 0, 24, 4, 48},    // no scale the desktop could have: as given
  };
  Scripted s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    s.cursor = image(c.pixels, 0xff102030, c.hot);
    s.cursor->scale = c.scale;
    s.tracker.forget();
    s.tracker.reportShape();
    ASSERT_FALSE(s.shapes.empty());
    const auto& shape = s.shapes.back();
    EXPECT_EQ(std::tuple(shape.width, shape.height, shape.hotX, shape.hotY),
              std::tuple(c.size, c.size, c.hotSpot, c.hotSpot));
    EXPECT_EQ(pngSize(shape.png), QSize(c.png, c.png));
  }
  auto fine = image(48, 0xff102030, 8), plain = fine;
  fine.scale = 2;
  EXPECT_NE(CursorTracker::shapeKey(fine), CursorTracker::shapeKey(plain));
}

TEST(CursorTrackerX11, FollowsTheRealCursorItsShapeAndTheTimer) {
  vztest::hostx::XServer x("800x600x24");
  if (!x.ready()) GTEST_SKIP() << "Xvfb unavailable";
  CursorTracker tracker(platform::makeDesktop(x.name()));
  std::vector<zuzoze::Bytes> datagrams;
  std::vector<zuzoze::CursorShape> shapes;
  zuzoze::DatagramSequencer sequencer;
  tracker.start([&](const zuzoze::DatagramMessage& m) { datagrams.push_back(sequencer.make(m).encoded()); },
                [&](const zuzoze::CursorShape& s) { shapes.push_back(s); });
  auto runUntil = [&](auto done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  };

  x.run("xdotool mousemove 200 150");
  x.run("xsetroot -cursor_name xterm");
  ASSERT_TRUE(runUntil([&] { return !shapes.empty() && !datagrams.empty(); }));
  const auto first = shapes.back();
  ASSERT_TRUE(first.png);
  x.run("xsetroot -cursor_name left_ptr");
  ASSERT_TRUE(runUntil([&] { return shapes.back().id != first.id; }));
  EXPECT_TRUE(shapes.back().png);
  x.run("xdotool mousemove 400 300");
  ASSERT_TRUE(runUntil([&] {
    auto d = zuzoze::Datagram::decode(datagrams.back());
    return d && std::get<CursorPosition>(d->message).point == zuzoze::NormalizedPoint::fromFractions(0.5, 0.5);
  }));
  auto last = zuzoze::Datagram::decode(datagrams.back());
  EXPECT_EQ(last->sequence, datagrams.size() - 1);
  EXPECT_EQ(std::get<CursorPosition>(last->message).shapeID, shapes.back().id);
  EXPECT_TRUE(std::get<CursorPosition>(last->message).visible);
  // Back to the first shape: its id again, without its picture.
  x.run("xsetroot -cursor_name xterm");
  ASSERT_TRUE(runUntil([&] { return shapes.back().id == first.id; }));
  EXPECT_FALSE(shapes.back().png);
  tracker.stop();
}

// Nothing is read while nothing moves; XTest motion (as the input injector posts it) and a new
// cursor are reported by the server and read at once, with no poll to wait for.
TEST(CursorTrackerX11, ReadsOnlyWhenTheServerReportsAChange) {
  vztest::hostx::XServer x("800x600x24");
  if (!x.ready()) GTEST_SKIP() << "Xvfb unavailable";
  x.run("xdotool mousemove 200 150");
  x.run("xsetroot -cursor_name left_ptr");
  CursorTracker tracker(platform::makeDesktop(x.name()));
  int positionReads = 0, shapeReads = 0;
  tracker.positionProvider = [&, read = tracker.positionProvider] { return ++positionReads, read(); };
  tracker.shapeProvider = [&, read = tracker.shapeProvider] { return ++shapeReads, read(); };
  tracker.keepAlive = std::chrono::hours(1);
  std::vector<CursorPosition> positions;
  std::vector<zuzoze::CursorShape> shapes;
  tracker.start([&](const zuzoze::DatagramMessage& m) { positions.push_back(std::get<CursorPosition>(m)); },
                [&](const zuzoze::CursorShape& s) { shapes.push_back(s); });
  auto runUntil = [&](auto done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  };
  ASSERT_TRUE(runUntil([&] { return !shapes.empty() && !positions.empty(); }));
  EXPECT_EQ(positions.back().point, zuzoze::NormalizedPoint::fromFractions(0.25, 0.25));

  const int positionsBefore = positionReads, shapesBefore = shapeReads;
  runUntil([] { return false; }, 1500);
  EXPECT_EQ(positionReads, positionsBefore);
  EXPECT_EQ(shapeReads, shapesBefore);

  auto input = platform::makeDesktop(x.name())->input();
  ASSERT_TRUE(input);
  input->moveTo(600, 450);
  input->flush();
  EXPECT_TRUE(runUntil([&] { return positions.back().point == zuzoze::NormalizedPoint::fromFractions(0.75, 0.75); }));
  const auto first = shapes.back().id;
  x.run("xsetroot -cursor_name xterm");
  EXPECT_TRUE(runUntil([&] { return shapes.back().id != first; }));
  tracker.stop();
}
