// The strip and toolbar widgets draw the view model's items: every symbol has a
// bundled icon, titles become tooltips, disabled items stay disabled, and a
// click reports the item's action without flipping the shown state.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QToolButton>

#include "app/client/controls/ControlBar.h"

using namespace vzclient::controls;

namespace {
// A symbol without a bundled icon gives a blank picture.
bool drawn(const QIcon& icon) {
  auto image = icon.pixmap(18, 18).toImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) > 0) return true;
  return false;
}
}  // namespace

TEST(ControlBar, DrawsTheStripItems) {
  ControlsInput in;
  in.features = {"windowList", "audio", "mic", "dataSaver", "gamepad"};
  in.displays = zuzoze::DisplayList{{zuzoze::DisplayInfo{1, "A"}, zuzoze::DisplayInfo{2, "B"}}, 1};
  in.hostTakesPictureChoices = true;
  in.platform = "windows";
  in.controllers = {"Pad"};
  auto strip = stripItems(in);
  auto toolbar = toolbarItems(in);
  for (const auto* items : {&strip, &toolbar})
    for (const auto& item : *items)
      if (!item.symbol.empty()) {
        EXPECT_TRUE(drawn(controlIcon(item.symbol, Qt::white))) << item.symbol;
      }

  ControlBar bar(ControlBar::Style::strip);
  bar.setItems(strip);
  auto buttons = bar.findChildren<QToolButton*>();
  ASSERT_EQ(buttons.size(), 15);
  EXPECT_EQ(buttons.front()->toolTip(), "Displays");
  EXPECT_EQ(buttons.back()->toolTip(), "Disconnect (Ctrl+Alt+Q)");
  QSignalSpy spy(&bar, &ControlBar::triggered);
  bool sawReduce = false;
  for (auto* b : buttons) {
    if (b->toolTip() == "Reduce") {
      sawReduce = true;
      EXPECT_FALSE(b->isEnabled());
    }
    if (b->toolTip() == "Statistics") {
      b->click();
      EXPECT_FALSE(b->isChecked());
    }
  }
  EXPECT_TRUE(sawReduce);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).value<Action>(), Action::toggleStats);
}
