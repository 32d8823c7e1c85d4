// Desktop windows under Xvfb and openbox, compared with what wmctrl sees.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/DesktopWindows.h"
#include "tests/support/XClient.h"
#include "tests/support/TestDesktop.h"

namespace {

class DesktopWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.ready() || !vztest::haveProgram("openbox") || !vztest::haveProgram("wmctrl"))
      GTEST_SKIP() << "Xvfb, openbox or wmctrl missing";
    client_ = std::make_unique<vztest::XClient>();
    windows_ = vztest::desktop()->windows();
    ASSERT_TRUE(windows_);
  }
  std::string hex(std::uint64_t id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(id));
    return buf;
  }
  vztest::XServer x_{1280, 800, true};
  std::unique_ptr<vztest::XClient> client_;
  std::unique_ptr<platform::DesktopWindows> windows_;
};

TEST_F(DesktopWindowsTest, ListMatchesWmctrlFrontToBack) {
  auto alpha = client_->window("Alpha notes", "Notes", 0xff0000, 50, 60, 300, 200);
  auto beta = client_->window("Beta", "Mail", 0x00ff00, 500, 100, 320, 240);
  client_->window("Panel", "Panel", 0x0000ff, 0, 700, 1280, 40, "_NET_WM_WINDOW_TYPE_DOCK");
  auto list = windows_->onScreen();
  auto wm = vztest::run({"wmctrl", "-lp"});
  std::vector<std::uint64_t> ordinary;
  for (auto& w : list) {
    EXPECT_NE(wm.find(hex(w.id)), std::string::npos) << hex(w.id) << " not in\n" << wm;
    if (w.layer == 0) ordinary.push_back(w.id);
  }
  // Newest mapped window is on top.
  ASSERT_EQ(ordinary, (std::vector<std::uint64_t>{beta, alpha}));
  auto& b = list[0].id == beta ? list[0] : list[1];
  EXPECT_EQ(b.title, "Beta");
  EXPECT_EQ(b.app, "Mail");
  EXPECT_EQ(b.pid, getpid());
  EXPECT_GE(b.width, 320);  // decorations included
  EXPECT_GT(b.height, 240);
  for (auto& w : list)
    if (w.title == "Panel") {
      EXPECT_EQ(w.layer, 2);
    }
}

// Only this program's own windows are put on every workspace: another program's, or an id that
// names no window of the X server (a toolkit's window on Wayland), is left alone.
TEST_F(DesktopWindowsTest, OnEveryWorkspaceOnlyThisProgramsWindows) {
  auto ours = client_->window("Ours", "Notes", 0xff0000, 50, 60, 300, 200);
  auto theirs = client_->window("Theirs", "Mail", 0x00ff00, 500, 100, 320, 240);
  client_->setCardinal(theirs, "_NET_WM_PID", static_cast<unsigned long>(getpid()) + 1);
  // On every workspace as the window manager says it: sticky, or the workspace 0xFFFFFFFF.
  const auto sticky = [&](std::uint64_t id) {
    const auto props = vztest::run({"xprop", "-id", hex(id), "_NET_WM_STATE", "_NET_WM_DESKTOP"});
    return props.find("_NET_WM_STATE_STICKY") != std::string::npos || props.find("= 4294967295") != std::string::npos;
  };
  windows_->showOnAllDesktops(theirs);
  windows_->showOnAllDesktops(0x7f3a12345678);
  windows_->showOnAllDesktops(ours);
  // The window manager takes the requests in order: once ours is sticky, theirs was answered too.
  ASSERT_TRUE(vztest::waitUntil([&] { return sticky(ours); }));
  EXPECT_FALSE(sticky(theirs));
}

TEST_F(DesktopWindowsTest, ActivateMinimiseAndClosePolitely) {
  auto alpha = client_->window("Alpha", "Notes", 0xff0000, 50, 60, 300, 200);
  auto beta = client_->window("Beta", "Mail", 0x00ff00, 500, 100, 320, 240);
  // Asked again until it holds: the window manager may yet give the focus to the newest window.
  const auto front = [&] {
    const auto list = windows_->onScreen();
    return list.empty() ? 0 : list.front().id;
  };
  const auto raisedAndActive = [&](std::uint64_t id) {
    if (windows_->active() == std::optional<std::uint64_t>(id) && front() == id) return true;
    windows_->activate(id);
    return false;
  };
  EXPECT_TRUE(vztest::waitUntil([&] { return raisedAndActive(alpha); }))
      << "front " << front() << ", active " << windows_->active().value_or(0);

  EXPECT_EQ(windows_->minimize(beta), platform::DesktopWindows::Result::done);
  ASSERT_TRUE(vztest::waitUntil([&] {
    for (auto& w : windows_->onScreen())
      if (w.id == beta) return false;
    return true;
  }));
  EXPECT_TRUE(windows_->window(beta).has_value());  // still managed, only minimised
  EXPECT_TRUE(vztest::waitUntil([&] { return raisedAndActive(beta); }));

  EXPECT_EQ(windows_->close(alpha), platform::DesktopWindows::Result::done);
  EXPECT_TRUE(vztest::waitUntil([&] { return client_->askedToClose(alpha); }));
  EXPECT_FALSE(client_->askedToClose(beta));
  // Not a managed window: nothing is offered and nothing is sent.
  EXPECT_EQ(windows_->close(0x12345), platform::DesktopWindows::Result::notOffered);
}

TEST_F(DesktopWindowsTest, OpacityIsReadAndCaptureGivesTheWholeWindow) {
  auto red = client_->window("Red", "Paint", 0xff0000, 100, 100, 240, 160);
  client_->window("Cover", "Other", 0x0000ff, 150, 120, 200, 200);  // covers most of the red window
  client_->setCardinal(red, "_NET_WM_WINDOW_OPACITY", 0x0ccccccc);
  auto w = windows_->window(red);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->alpha);
  EXPECT_NEAR(*w->alpha, 0.05, 0.001);

  auto picture = windows_->capture(red);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 240);
  EXPECT_EQ(picture->height(), 160);
  for (auto [x, y] : {std::pair{5, 5}, std::pair{200, 100}, std::pair{239, 159}}) {
    auto* px = picture->row(y) + x * 4;
    EXPECT_EQ(px[2], 255) << x << "," << y;  // red
    EXPECT_EQ(px[0], 0) << x << "," << y;
  }
  EXPECT_FALSE(windows_->capture(0x12345));
}

}  // namespace
