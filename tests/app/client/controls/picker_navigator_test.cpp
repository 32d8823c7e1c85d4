// The window picker's rows and refresh, and the magnifier navigator's geometry.
#include <gtest/gtest.h>

#include "app/client/controls/PickerNavigator.h"

using namespace vzclient;
using namespace vzclient::controls;
using zuzoze::DisplayInfo;
using zuzoze::DisplayList;
using zuzoze::WindowInfo;

TEST(WindowPicker, Rows) {
  const std::vector<WindowInfo> windows = {
      {1, "", "Terminal", 1, true, std::nullopt},       // untitled: the application alone
      {2, "Notes", "Notes", 2, std::nullopt, true},     // title equals the application: one line
      {3, "report.txt", "Editor", 2, false, false},
      {4, "Mail", "Mail", 7, false, false},             // a display the list does not know
  };
  const DisplayList two{{DisplayInfo{1, "Left"}, DisplayInfo{2, "Right"}}, 1};
  auto rows = windowRows(windows, two, 3);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, "Terminal");
  EXPECT_EQ(rows[0].second, "");
  EXPECT_FALSE(rows[0].display);  // on the streamed display
  EXPECT_TRUE(rows[0].focused);
  EXPECT_EQ(rows[1].second, "");
  EXPECT_EQ(rows[1].symbol, "arrow.down.right.and.arrow.up.left");
  EXPECT_EQ(rows[1].display, "Right");
  EXPECT_EQ(rows[2].second, "Editor");
  EXPECT_EQ(rows[2].symbol, "macwindow");
  EXPECT_TRUE(rows[2].picked);
  EXPECT_FALSE(rows[3].display);
  // One host display: never a display label.
  const DisplayList one{{DisplayInfo{1, "Only"}}, 1};
  for (const auto& r : windowRows(windows, one, std::nullopt)) EXPECT_FALSE(r.display);

  EXPECT_EQ(windowPickerTitle("Studio"), "Windows of Studio");
  EXPECT_DOUBLE_EQ(windowListHeight(3), 126);
  EXPECT_DOUBLE_EQ(windowListHeight(9), 360);
}

TEST(WindowPicker, AsksAtOnceThenEveryTwoSecondsUntilClosed) {
  auto clock = std::make_shared<ManualClock>();
  int asked = 0;
  auto refresh = std::make_unique<WindowListRefresh>(clock, [&] { ++asked; });
  EXPECT_EQ(asked, 1);
  clock->advance(1.99);
  EXPECT_EQ(asked, 1);
  clock->advance(0.01);
  EXPECT_EQ(asked, 2);
  clock->advance(4.0);
  EXPECT_EQ(asked, 4);
  refresh.reset();
  clock->advance(10.0);
  EXPECT_EQ(asked, 4);
}

TEST(MagnifierNavigator, Geometry) {
  auto n = Navigator::make({2, 0.25, 0.25}, 16.0 / 9.0);
  EXPECT_DOUBLE_EQ(n.size.height(), 112.5);
  EXPECT_EQ(n.frame, QRectF(50, 112.5 / 4, 100, 112.5 / 2));
  EXPECT_EQ(n.label, "2.0\u00D7");
  auto wide = Navigator::make({8, 0, 0}, 5);  // 200 by 40: the height stops at 6
  EXPECT_EQ(wide.frame.size(), QSizeF(25, 6));
  EXPECT_DOUBLE_EQ(Navigator::make({1.5, 0, 0}, 0.01).size.height(), 2000);  // aspect held at 0.1
  EXPECT_EQ(Navigator::make({1.5, 0, 0}, 1).label, "1.5×");
  EXPECT_EQ(Navigator::make({8, 0, 0}, 1).label, "8.0×");
}
