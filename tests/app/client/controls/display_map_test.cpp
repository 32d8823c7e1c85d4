// The display switcher's and the badge's maps, hints and preview width.
#include <gtest/gtest.h>

#include "app/client/controls/DisplayMap.h"

using namespace vzclient::controls;
using zuzoze::DisplayInfo;
using zuzoze::DisplayList;

namespace {
DisplayInfo display(std::uint32_t id, std::string name, double x, double w, double h, bool primary = false) {
  return {id, std::move(name), x, 0, w, h, primary};
}
}  // namespace

TEST(DisplaySwitcher, MapSizes) {
  struct Case {
    std::optional<DisplayList> list;
    double switcherH, badgeH;
  };
  const Case cases[] = {
      {std::nullopt, 200, 60},
      {DisplayList{{display(1, "Wide", 0, 10000, 10)}, 1}, 110, 36},
      {DisplayList{{display(1, "Tall", 0, 10, 10000)}, 1}, 260, 110},
      {DisplayList{{display(1, "A", 0, 3000, 1000)}, 1}, 1000 * 520.0 / 3000 + 12, 50},
  };
  for (const auto& c : cases) {
    auto s = displayMap(MapKind::switcher, c.list);
    EXPECT_DOUBLE_EQ(s.size.width, 520);
    EXPECT_DOUBLE_EQ(s.size.height, c.switcherH);
    auto b = displayMap(MapKind::badge, c.list);
    EXPECT_DOUBLE_EQ(b.size.width, 150);
    EXPECT_DOUBLE_EQ(b.size.height, c.badgeH);
  }
  EXPECT_EQ(switcherPreviewWidth(std::nullopt), 480);
  EXPECT_FALSE(badgeName(std::nullopt));
}

TEST(DisplaySwitcher, TilesLabelsAndHints) {
  const DisplayList list{{display(1, "Left", 0, 1920, 1080, true), display(2, "Right", 1920, 1920, 1080)}, 2};
  auto map = displayMap(MapKind::switcher, list, true, 1);
  ASSERT_EQ(map.tiles.size(), 2u);
  EXPECT_EQ(map.tiles[0].label, "Left (main)");
  EXPECT_TRUE(map.tiles[0].picked);
  EXPECT_FALSE(map.tiles[0].current);
  EXPECT_TRUE(map.tiles[1].current);
  EXPECT_LT(map.tiles[0].rect.x, map.tiles[1].rect.x);  // the host's arrangement holds
  EXPECT_EQ(switcherPreviewWidth(list), static_cast<std::int64_t>(map.tiles[0].rect.width * 2));
  EXPECT_EQ(badgeName(list), "Right");

  EXPECT_EQ(switcherHint(list, true, 2), "Keep Ctrl+Alt held and press ← or → to pick a display; let go to stay on Right.");
  EXPECT_EQ(switcherHint(list, true, 1), "Let go of Ctrl+Alt to switch to Left.");
  EXPECT_EQ(switcherHint(list, false, 1).rfind("Hold Ctrl+Alt and press ← or → to pick one, as with Alt+Tab.", 0), 0u);
  EXPECT_EQ(switcherTitle("Studio"), "Displays of Studio");
}
