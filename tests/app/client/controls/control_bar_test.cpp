// The strip and toolbar widgets draw the view model's items: every symbol has a
// bundled icon, titles become tooltips, disabled items stay disabled, and a
// click reports the item's action without flipping the shown state.
#include <gtest/gtest.h>

#include <QLayout>
#include <QSignalSpy>
#include <cmath>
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

namespace {
double luminance(QColor c) {
  auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(QColor a, QColor b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
}  // namespace

// Under the pointer a strip button keeps a dark ground, so its white icon still shows.
TEST(ControlBar, AHoveredStripButtonKeepsItsIconVisible) {
  ControlItem plain{ControlItem::Kind::button, "Statistics", "speedometer"};
  ControlItem on{ControlItem::Kind::toggle, "Sound", "speaker.wave.2.fill", true};
  ControlBar bar(ControlBar::Style::strip);
  bar.setItems({plain, on});
  bar.resize(300, int(stripHeight));
  bar.layout()->activate();
  for (auto* button : bar.findChildren<QToolButton*>()) {
    button->setAttribute(Qt::WA_UnderMouse, true);
    const QImage picture = bar.grab().toImage();
    const QRect r = button->geometry();
    // The ground beside the icon, and the icon's brightest pixel.
    const QColor ground = picture.pixelColor(r.left() + 2, r.center().y());
    QColor icon = ground;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (luminance(picture.pixelColor(x, y)) > luminance(icon)) icon = picture.pixelColor(x, y);
    EXPECT_GE(contrast(icon, ground), 3.0) << button->toolTip().toStdString() << " ground " << ground.name().toStdString();
    button->setAttribute(Qt::WA_UnderMouse, false);
  }
}
