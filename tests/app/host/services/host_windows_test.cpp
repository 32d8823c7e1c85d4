// Host windows: the filter and display rules, the fake test windows, and the real
// thing under Xvfb with openbox.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>

#include "app/host/services/HostWindows.h"
#include "tests/support/XClient.h"
#include "tests/support/TestDesktop.h"

using namespace vzhost;
using Kind = zuzoze::WindowAction::Kind;

namespace {

HostDisplay disp(std::uint32_t id, double x, double y, double w, double h, bool virt = false) {
  HostDisplay d;
  d.id = id;
  d.frame = {x, y, w, h};
  d.pixelSize = {w, h};
  d.virtualDisplay = virt;
  return d;
}

platform::DesktopWindow win(std::uint64_t id, std::int32_t pid, double x, double y, double w, double h, int layer = 0,
                            std::optional<double> alpha = std::nullopt) {
  return {id, pid, "t" + std::to_string(id), "App", x, y, w, h, layer, alpha};
}

TEST(HostWindows, KeepsOrdinaryVisibleWindowsOnly) {
  struct Case {
    platform::DesktopWindow w;
    bool kept;
  } cases[] = {
      {win(1, 1, 0, 0, 79, 100), false},  {win(2, 1, 0, 0, 80, 60), true},
      {win(3, 1, 0, 0, 300, 59), false},  {win(4, 1, 0, 0, 300, 300, 2), false},
      {win(5, 1, 0, 0, 300, 300, 1), false}, {win(6, 1, 0, 0, 300, 300, 0, 0.05), false},
      {win(7, 1, 0, 0, 300, 300, 0, 0.06), true},
  };
  for (auto& c : cases) EXPECT_EQ(HostWindows::seen(c.w).has_value(), c.kept) << c.w.id;
}

TEST(HostWindows, WindowBelongsToTheDisplayItCoversMost) {
  std::vector<HostDisplay> ds{disp(10, 0, 0, 1000, 800), disp(20, 1000, 0, 1000, 800)};
  EXPECT_EQ(HostWindows::display({900, 100, 200, 100}, ds), 10u);  // equal areas: the first
  EXPECT_EQ(HostWindows::display({950, 100, 200, 100}, ds), 20u);
  EXPECT_EQ(HostWindows::display({3000, 0, 200, 100}, ds), std::nullopt);
  EXPECT_EQ(HostWindows::display({0, 0, 200, 100}, {}), std::nullopt);
}

// A window manager with a fixed list.
struct FakeWindows : platform::DesktopWindows {
  std::vector<platform::DesktopWindow> list;
  std::optional<std::uint64_t> activeID;
  std::vector<std::uint64_t> closed, minimised, activated;
  std::vector<platform::DesktopWindow> onScreen() override { return list; }
  std::optional<platform::DesktopWindow> window(std::uint64_t id) override {
    for (auto& w : list)
      if (w.id == id) return w;
    return std::nullopt;
  }
  std::optional<std::uint64_t> active() override { return activeID; }
  void activate(std::uint64_t id) override { activated.push_back(id); }
  Result close(std::uint64_t id) override {
    closed.push_back(id);
    return id == 3 ? Result::notOffered : Result::done;
  }
  Result minimize(std::uint64_t id) override {
    minimised.push_back(id);
    return Result::done;
  }
  std::shared_ptr<platform::PixelBuffer> capture(std::uint64_t) override { return nullptr; }
};

TEST(HostWindows, OnlyTheFirstWindowOfTheFrontApplicationIsFocused) {
  FakeWindows f;
  f.list = {win(1, 100, 0, 0, 300, 200), win(2, 200, 50, 50, 300, 200), win(3, 200, 1200, 0, 300, 200),
            win(4, 100, 0, 0, 30, 20)};
  f.activeID = 3;
  std::vector<HostDisplay> ds{disp(10, 0, 0, 1000, 800), disp(20, 1000, 0, 1000, 800)};
  HostWindows::Desk desk(f);
  auto l = HostWindows::list(ds, false, &desk);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].focused, std::nullopt);
  EXPECT_EQ(l[1].focused, std::optional<bool>(true));  // window 2: first of pid 200
  EXPECT_EQ(l[2].focused, std::nullopt);
  EXPECT_EQ(l[2].display, 20u);
  EXPECT_EQ(HostWindows::focused(ds, false, &desk), (zuzoze::FocusFollow::Focus{2, 10}));

  EXPECT_EQ(HostWindows::raise(3, ds, false, &desk), 20u);
  EXPECT_EQ(f.activated, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(HostWindows::act(Kind::close, 99, ds, false, &desk), "is not in the list");
  EXPECT_EQ(HostWindows::act(Kind::close, 3, ds, false, &desk), "has no close button");
  EXPECT_EQ(HostWindows::act(Kind::minimize, 1, ds, false, &desk), "done");
  EXPECT_EQ(f.minimised, (std::vector<std::uint64_t>{1}));
}

class TestWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { TestWindows::reset(); }
  void TearDown() override { TestWindows::reset(); }
};

TEST_F(TestWindowsTest, TwoFakesPerRealDisplayWithGapsForVirtualOnes) {
  std::vector<HostDisplay> ds{disp(9001, 0, 0, 100, 100), disp(9100, 100, 0, 100, 100, true), disp(9002, 200, 0, 100, 100)};
  auto l = TestWindows::list(ds);
  std::vector<std::uint64_t> ids;
  for (auto& w : l) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 5, 6}));
  EXPECT_EQ(l[2].app, "Music");
  EXPECT_EQ(l[2].title, "");
  EXPECT_EQ(l[2].display, 9002u);
  EXPECT_EQ(HostWindows::focused(ds, true), (zuzoze::FocusFollow::Focus{1, 9001}));
}

TEST_F(TestWindowsTest, NextCyclesAndMinimisingMovesTheFocus) {
  std::vector<HostDisplay> ds{disp(9001, 0, 0, 100, 100), disp(9002, 100, 0, 100, 100)};
  std::vector<std::uint64_t> seenFocus;
  for (int i = 0; i < 4; ++i) {
    TestWindows::next(ds);
    seenFocus.push_back(TestWindows::list(ds).front().id);
  }
  EXPECT_EQ(seenFocus, (std::vector<std::uint64_t>{4, 3, 2, 1}));

  EXPECT_EQ(HostWindows::act(Kind::minimize, 1, ds, true), "done");
  auto l = TestWindows::list(ds);
  EXPECT_EQ(l.front().id, 2u);  // the first listed window that is not minimised
  EXPECT_EQ(l.front().focused, std::optional<bool>(true));
  EXPECT_EQ(HostWindows::act(Kind::close, 4, ds, true), "done");
  EXPECT_EQ(HostWindows::act(Kind::close, 4, ds, true), "is not there");
  EXPECT_EQ(HostWindows::raise(1, ds, true), 9001u);  // raising brings it back
  EXPECT_EQ(TestWindows::list(ds).front().minimized, std::nullopt);

  auto p = WindowPreviewer::preview(2, 160, ds, true);
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 100);
  EXPECT_TRUE(p.jpeg);
  EXPECT_FALSE(WindowPreviewer::preview(4, 160, ds, true).jpeg);  // closed
}

TEST(WindowPreviewer, ScalesDownOnlyAndKeepsJpegsSmall) {
  EXPECT_EQ(WindowPreviewer::scaledSize(1920, 1080, 320), (std::pair{320, 180}));
  EXPECT_EQ(WindowPreviewer::scaledSize(200, 100, 320), (std::pair{200, 100}));
  // Noise compresses badly: the quality falls until the picture fits.
  QImage noise(320, 320, QImage::Format_RGB32);
  std::uint32_t seed = 1;
  for (int y = 0; y < 320; ++y)
    for (int x = 0; x < 320; ++x) noise.setPixel(x, y, (seed = seed * 1664525u + 1013904223u) | 0xff000000u);
  auto bytes = WindowPreviewer::jpeg(noise);
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), zuzoze::WindowPreview::maxJPEG);
  QImage transparent(10, 10, QImage::Format_ARGB32);
  transparent.fill(Qt::transparent);
  EXPECT_EQ(WindowPreviewer::flattened(transparent).pixel(5, 5), QColor::fromRgbF(0.1f, 0.1f, 0.11f).rgb());
}

TEST(HostWindowsOnX, ListRaiseActAndPreviewRealWindows) {
  vztest::peers::XServer x(1280, 800, true);
  if (!x.ready() || !vztest::haveProgram("openbox") || !vztest::haveProgram("wmctrl"))
    GTEST_SKIP() << "Xvfb, openbox or wmctrl missing";
  vztest::XClient client;
  HostWindows::Desk desk(vztest::desktop());
  ASSERT_TRUE(desk.windows());
  auto big = client.window("Big", "Viewer", 0x2040ff, 10, 10, 640, 360);
  auto small = client.window("Small", "Notes", 0xffffff, 700, 400, 200, 100);
  std::vector<HostDisplay> ds{disp(1, 0, 0, 1280, 800)};

  auto l = HostWindows::list(ds, false, &desk);
  ASSERT_EQ(l.size(), 2u);
  auto wm = vztest::run({"wmctrl", "-l"});
  for (auto& w : l) EXPECT_NE(wm.find(w.title), std::string::npos);

  EXPECT_EQ(HostWindows::raise(big, ds, false, &desk), 1u);
  ASSERT_TRUE(vztest::waitUntil([&] { return HostWindows::focused(ds, false, &desk) == zuzoze::FocusFollow::Focus{big, 1}; }));

  auto p = WindowPreviewer::preview(big, 320, ds, false, &desk);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 180);
  ASSERT_TRUE(p.jpeg);
  QByteArray data(reinterpret_cast<const char*>(p.jpeg->data()), static_cast<int>(p.jpeg->size()));
  QImage decoded = QImage::fromData(data, "JPEG");
  ASSERT_FALSE(decoded.isNull());
  QColor c = decoded.pixelColor(160, 90);
  EXPECT_NEAR(c.blue(), 255, 12);
  EXPECT_NEAR(c.red(), 0x20, 12);
  auto p2 = WindowPreviewer::preview(small, 320, ds, false, &desk);
  EXPECT_EQ(p2.width, 200);  // never enlarged
  EXPECT_EQ(p2.height, 100);

  EXPECT_EQ(HostWindows::act(Kind::minimize, small, ds, false, &desk), "done");
  ASSERT_TRUE(vztest::waitUntil([&] { return HostWindows::list(ds, false, &desk).size() == 1; }));
  EXPECT_EQ(HostWindows::act(Kind::close, small, ds, false, &desk), "is not in the list");
  EXPECT_FALSE(WindowPreviewer::preview(small, 320, ds, false, &desk).jpeg);
  EXPECT_EQ(HostWindows::act(Kind::close, big, ds, false, &desk), "done");
  EXPECT_TRUE(vztest::waitUntil([&] { return client.askedToClose(big); }));
}

}  // namespace
