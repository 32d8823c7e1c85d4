// The "More" menu's entries for hosts of different feature sets and platforms,
// the displays it offers in windows of their own, and its snapshot's equality.
#include <gtest/gtest.h>

#include "app/client/controls/MoreMenu.h"

using namespace vzclient::controls;
using zuzoze::DisplayInfo;
using zuzoze::DisplayList;
using zuzoze::KeyMapping;

namespace {

std::vector<std::string> titles(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.kind == MenuEntry::Kind::divider ? "-" : e.title);
  return out;
}

const MenuEntry* find(const std::vector<MenuEntry>& entries, const std::string& title) {
  for (const auto& e : entries)
    if (e.title == title) return &e;
  return nullptr;
}

// Everything from "Statistics" on, for a host that offers nothing extra.
const std::vector<std::string> common = {"Statistics",
                                         "-",
                                         "Pinch Magnifies",
                                         "Three- and Four-Finger Swipes to the Host",
                                         "Magnify",
                                         "-",
                                         "Capture Mouse (Ctrl+Alt+M)",
                                         "Capture Mouse for Games",
                                         "System Shortcuts to the Host (Ctrl+Alt+K)",
                                         "Full Screen (Ctrl+Alt+F)",
                                         "-"};
const std::vector<std::string> tail = {"Refresh Picture", "Put Away in the Corner (Ctrl+Alt+W)", "Disconnect (Ctrl+Alt+Q)"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(MoreMenu, EntriesFollowTheHostsFeatures) {
  struct Case {
    const char* name;
    std::set<std::string> features;
    bool pictureChoices;
    std::vector<std::string> before;  // the entries above "Statistics"
  };
  const Case cases[] = {
      {"plain host", {}, false, {}},
      {"quality only", {"quality"}, true, {"Picture Quality…"}},
      {"every picture setting",
       {"dataSaver", "frameRate", "hdr", "chroma444", "quality"},
       true,
       {"Data Saver", "Frame Rate", "HDR", "Full Colour (4:4:4)", "Picture Quality…"}},
      {"settings without quality", {"hdr", "dataSaver"}, false, {"Data Saver", "HDR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MoreMenuState s;
    s.features = c.features;
    s.hostTakesPictureChoices = c.pictureChoices;
    EXPECT_EQ(titles(moreMenuEntries(s)), concat(concat(c.before, common), tail));
  }

  MoreMenuState s;
  s.features = {"virtualDisplay"};
  s.virtualDisplayWanted = true;
  auto entries = moreMenuEntries(s);
  ASSERT_TRUE(find(entries, "Display Sized to This Window"));
  EXPECT_TRUE(find(entries, "Display Sized to This Window")->checked);
  EXPECT_TRUE(entries.back().destructive);
}

TEST(MoreMenu, TogglesShowTheSnapshotsValues) {
  MoreMenuState s;
  s.features = {"dataSaver", "hdr", "chroma444", "frameRate"};
  s.dataSaver = true;
  s.fullColour = true;
  s.showStats = true;
  s.pinchMagnifies = false;
  s.captureForGames = false;
  s.frameRate = 60;
  auto entries = moreMenuEntries(s);
  EXPECT_TRUE(find(entries, "Data Saver")->checked);
  EXPECT_FALSE(find(entries, "HDR")->checked);
  EXPECT_TRUE(find(entries, "Full Colour (4:4:4)")->checked);
  EXPECT_TRUE(find(entries, "Statistics")->checked);
  EXPECT_FALSE(find(entries, "Pinch Magnifies")->checked);
  EXPECT_TRUE(find(entries, "Three- and Four-Finger Swipes to the Host")->checked);
  EXPECT_FALSE(find(entries, "Capture Mouse for Games")->checked);

  const auto& rates = find(entries, "Frame Rate")->rows;
  EXPECT_EQ(titles(rates), (std::vector<std::string>{"15 fps", "24 fps", "30 fps", "45 fps", "60 fps", "90 fps",
                                                     "120 fps"}));
  for (const auto& r : rates) EXPECT_EQ(r.checked, r.tag == 60) << r.title;

  s.magnified = true;
  EXPECT_TRUE(find(moreMenuEntries(s), "Whole Display"));
  EXPECT_FALSE(find(moreMenuEntries(s), "Magnify"));
}

// The Mac keys mapping acts only where this computer's keys cross to a Mac host; a Windows host
// gets the Windows key, which this keyboard has as Super.
TEST(MoreMenu, MacKeysForAMacHostAndTheWindowsKeyForAWindowsHost) {
  struct Case {
    std::optional<std::string> platform;
    bool macKeys;
    bool windowsKey;
  };
  for (auto c : {Case{std::nullopt, false, false}, Case{"linux", false, false}, Case{"Windows", false, false},
                 Case{"windows", false, true}, Case{"macos", true, false}}) {
    MoreMenuState s;
    s.platform = c.platform;
    const auto entries = moreMenuEntries(s);
    EXPECT_EQ(find(entries, "Mac Keys") != nullptr, c.macKeys) << c.platform.value_or("(none)");
    EXPECT_EQ(find(entries, "Windows Key (Super)") != nullptr, c.windowsKey) << c.platform.value_or("(none)");
  }
  for (auto mapping : zuzoze::allKeyMappings) {
    MoreMenuState s;
    s.platform = "macos";
    s.keyMapping = mapping;
    const auto entries = moreMenuEntries(s);
    ASSERT_TRUE(find(entries, "Mac Keys"));
    const auto& rows = find(entries, "Mac Keys")->rows;
    EXPECT_EQ(titles(rows), (std::vector<std::string>{"Ctrl ⌃, Super ⌥, Alt ⌘, as on a Mac keyboard",
                                                      "Ctrl is ⌘, as PC shortcuts", "Ctrl ⌃, Alt ⌥, Super ⌘"}));
    for (const auto& r : rows) EXPECT_EQ(r.checked, r.tag == static_cast<std::int64_t>(mapping)) << r.title;
  }
}

TEST(MoreMenu, OtherDisplaysInWindowsOfTheirOwn) {
  DisplayList three{{DisplayInfo{1, "A"}, DisplayInfo{2, "B"}, DisplayInfo{3, "C"}}, 1};
  using O = MoreMenuState::OtherDisplay;
  EXPECT_TRUE(otherDisplays(three, false, {}).empty());  // no extra displays on this host
  EXPECT_TRUE(otherDisplays(std::nullopt, true, {}).empty());
  EXPECT_EQ(otherDisplays(three, true, {2}), (std::vector<O>{{2, "B"}, {3, "C"}}));
  EXPECT_EQ(otherDisplays(three, true, {2, 1}), (std::vector<O>{{1, "A"}, {2, "B"}, {3, "C"}}));

  MoreMenuState s;
  s.otherDisplays = otherDisplays(three, true, {2});
  s.ownWindows = {2};
  const auto entries = moreMenuEntries(s);
  const auto* sub = find(entries, "In a Window of Its Own");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->rows.size(), 2u);
  EXPECT_TRUE(sub->rows[0].checked);
  EXPECT_FALSE(sub->rows[1].checked);
  EXPECT_EQ(sub->rows[1].tag, 3);
  s.otherDisplays.clear();
  EXPECT_FALSE(find(moreMenuEntries(s), "In a Window of Its Own"));
}

TEST(MoreMenu, SnapshotsCompareEveryField) {
  MoreMenuState a, b;
  EXPECT_EQ(a, b);
  b.ownWindows = {4};
  EXPECT_NE(a, b);
  b = a;
  b.otherDisplays = {{1, "A"}};
  EXPECT_NE(a, b);
  b = a;
  b.magnified = true;
  EXPECT_NE(a, b);
}
