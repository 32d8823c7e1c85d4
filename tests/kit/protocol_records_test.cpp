#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/protocol/DisplayList.h"
#include "kit/protocol/DisplayPreview.h"
#include "kit/protocol/Feature.h"
#include "kit/protocol/Json.h"
#include "kit/protocol/KeyEvent.h"
#include "kit/protocol/StreamDescription.h"
#include "kit/protocol/StreamQuality.h"
#include "kit/protocol/WindowList.h"
#include "kit/protocol/WindowPreview.h"

using namespace zuzoze;

namespace {
constexpr auto absent = std::nullopt;
const double inf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(StreamQuality, Normalized) {
  struct Case {
    std::optional<std::int64_t> bitrate;
    std::optional<double> scale;
    StreamQuality expected;
  } cases[] = {
      {100, 0.1, {500000, 0.25}},
      {200000000, 1.0, {100000000, absent}},
      {absent, std::nan(""), {absent, absent}},
      {absent, inf, {absent, absent}},
      {absent, 0.999, {absent, 0.999}},
      {absent, -3, {absent, 0.25}},
      {absent, 0.25, {absent, 0.25}},
      {std::numeric_limits<std::int64_t>::min(), 7, {500000, absent}},
      {absent, absent, {absent, absent}},
  };
  for (const auto& c : cases) {
    const StreamQuality q{c.bitrate, c.scale};
    EXPECT_EQ(q.normalized(), c.expected) << c.bitrate.value_or(-1) << " " << c.scale.value_or(-1);
  }
  EXPECT_FALSE((StreamQuality{absent, 1.5}).isAutomatic());
  EXPECT_TRUE((StreamQuality{absent, 1.5}).normalized().isAutomatic());
}

TEST(StreamQuality, NearestBitrateChoiceAndDescription) {
  const std::pair<std::int64_t, std::int64_t> nearest[] = {
      {0, 500000},         {1250000, 1000000}, {1250001, 1500000},
      {7000000, 6000000},  {900000000, 100000000},
      {std::numeric_limits<std::int64_t>::min(), 500000},
      {std::numeric_limits<std::int64_t>::max(), 100000000},
  };
  for (auto [v, want] : nearest) EXPECT_EQ(StreamQuality::nearestBitrateChoice(v), want) << v;
  ASSERT_EQ(StreamQuality::bitrateChoices().size(), 20u);
  EXPECT_EQ(StreamQuality::bitrateChoices()[0], 500000);
  EXPECT_EQ(StreamQuality::bitrateChoices()[2], 1500000);

  const std::pair<std::int64_t, const char*> described[] = {
      {0, "0 Mbit/s"},          {500000, "0.5 Mbit/s"},    {1500000, "1.5 Mbit/s"}, {12000000, "12 Mbit/s"},
      {12600000, "13 Mbit/s"},  {2340000, "2.3 Mbit/s"},   {10500000, "10 Mbit/s"}, {8000000, "8 Mbit/s"},
  };
  for (auto [b, text] : described) EXPECT_EQ(StreamQuality::describe(b), text) << b;
}

TEST(StreamRegion, Normalized) {
  struct Case {
    StreamRegion in;
    std::optional<StreamRegion> out;
  } cases[] = {
      {{0.9, -0.2, 0.5, 0.005}, StreamRegion{0.5, 0, 0.5, 0.01}},
      {{0.1, 0.1, 0.9995, 1.2}, absent},
      {{0, 0, 0.998, 1}, StreamRegion{0, 0, 0.998, 1}},
      {{0.2, 0.2, inf, 0.5}, absent},
      {{std::nan(""), 0, 0.5, 0.5}, absent},
      {{0.3, 0.3, -1, 2}, StreamRegion{0.3, 0, 0.01, 1}},
      {StreamRegion::whole, absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.x << "," << c.in.y << "," << c.in.width << "," << c.in.height);
    EXPECT_EQ(c.in.normalized(), c.out);
  }
}

TEST(StreamDescription, DisplayAspect) {
  StreamDescription d{"hevc", 864, 558, 60, 1, "s", 1728, 1117, 1, StreamRegion{0, 0, 0.5, 0.5}, absent, absent};
  EXPECT_EQ(d.displayAspect(), 1728.0 / 1117.0);
  d.desktopWidth = 0;
  EXPECT_EQ(d.displayAspect(), 864.0 / 558.0);
  d.region.reset();
  d.desktopWidth = 4000;
  EXPECT_EQ(d.displayAspect(), 864.0 / 558.0);
  d.width = 0;
  EXPECT_EQ(d.displayAspect(), absent);
}

TEST(Previews, DerivedSizesAndPeriodsClamp) {
  struct Case {
    std::optional<std::int64_t> in;
    std::int64_t maxWidth, intervalMs, edge;
  } cases[] = {
      {absent, 320, 1000, 320}, {-5, 32, 500, 64},    {0, 32, 500, 64},      {31, 32, 500, 64},
      {32, 32, 500, 64},        {33, 33, 500, 64},    {63, 63, 500, 64},     {65, 65, 500, 65},
      {100, 100, 500, 100},     {321, 321, 500, 320}, {480, 480, 500, 320},  {499, 499, 500, 320},
      {501, 501, 501, 320},     {641, 640, 641, 320}, {6000, 640, 6000, 320}, {10001, 640, 10000, 320},
      {20000, 640, 10000, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or(-999));
    EXPECT_EQ((DisplayPreviewRequest{true, c.in, absent}).effectiveMaxWidth(), c.maxWidth);
    EXPECT_EQ((DisplayPreviewRequest{true, absent, c.in}).effectiveIntervalMs(), c.intervalMs);
    EXPECT_EQ((WindowPreviewRequest{1, c.in}).edge(), c.edge);
  }
  EXPECT_TRUE(WindowPreview::unavailable(1).acceptable());
  EXPECT_TRUE((WindowPreview{1, 0, 0, Bytes{}}).acceptable());
  EXPECT_TRUE((WindowPreview{1, 0, 0, Bytes(65536)}).acceptable());
  EXPECT_FALSE((WindowPreview{1, 0, 0, Bytes(65537)}).acceptable());
}

TEST(DisplayList, LeavesVirtualDisplay) {
  const std::vector<DisplayInfo> mixed{{1, "a", 0, 0, 1, 1, true, absent}, {2, "v", 0, 0, 1, 1, false, true}};
  EXPECT_TRUE(leavesVirtualDisplay(mixed, 1));
  EXPECT_FALSE(leavesVirtualDisplay(mixed, 2));
  EXPECT_FALSE(leavesVirtualDisplay(mixed, 3));
  const std::vector<DisplayInfo> plain{{1, "a", 0, 0, 1, 1, true, false}, {3, "b", 0, 0, 1, 1, false, absent}};
  for (std::uint32_t id : {1u, 3u, 4u}) EXPECT_FALSE(leavesVirtualDisplay(plain, id));
  EXPECT_FALSE(leavesVirtualDisplay({}, 1));
  // false is written (the host never sends it) and reads back as false.
  const Json j = json::toJson(plain[0]);
  EXPECT_EQ(j.at("virtual"), false);
  EXPECT_EQ(json::value<DisplayInfo>(j), plain[0]);
}

TEST(WindowInfo, LabelAndOptionalKeys) {
  WindowInfo w{1, "", "Terminal", absent, absent, absent};
  EXPECT_EQ(w.label(), "Terminal");
  w.title = "Terminal";
  EXPECT_EQ(w.label(), "Terminal");
  w.title = "notes.txt";
  EXPECT_EQ(w.label(), "notes.txt");
  const Json minimal = json::parse(toBytes(R"({"id":5,"title":"t","app":"a"})"));
  EXPECT_EQ(json::dump(json::toJson(json::value<WindowInfo>(minimal))), R"({"app":"a","id":5,"title":"t"})");
}

TEST(KeyModifiers, SymbolsAndRawBits) {
  EXPECT_EQ(KeyModifiers(47u).symbols(), "\u2303\u2325\u21E7\u2318fn");
  EXPECT_EQ(KeyModifiers(16u).symbols(), "");
  EXPECT_EQ(KeyModifiers().symbols(), "");
  EXPECT_EQ((KeyModifiers{KeyModifiers::command, KeyModifiers::shift}).symbols(), "\u21E7\u2318");
  EXPECT_EQ(json::value<KeyModifiers>(json::toJson(KeyModifiers(64u))), KeyModifiers(64u));
  EXPECT_EQ(json::value<KeyModifiers>(Json(4294967295u)).rawValue, 4294967295u);
  const KeyModifiers cs = KeyModifiers::control | KeyModifiers::shift;
  EXPECT_EQ((cs - KeyModifiers::shift), KeyModifiers::control);
  EXPECT_EQ((cs ^ KeyModifiers::control), KeyModifiers::shift);
  EXPECT_TRUE(KeyModifiers::control.isSubset(cs));
  EXPECT_TRUE(cs.isDisjoint(KeyModifiers::option));
}

TEST(KeyEvent, CtrlAltDelReleasesInReverse) {
  const auto& seq = KeyEvent::ctrlAltDel;
  const KeyEvent expected[] = {{0xE0, true, KeyModifiers(2u)},  {0xE2, true, KeyModifiers(6u)},
                               {0x4C, true, KeyModifiers(6u)},  {0x4C, false, KeyModifiers(6u)},
                               {0xE2, false, KeyModifiers(2u)}, {0xE0, false, KeyModifiers(0u)}};
  ASSERT_EQ(seq.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(seq[i], expected[i]) << i;
}

TEST(Feature, ExtraDisplayList) {
  const std::array<std::string_view, 8> want{"dataSaver", "region", "hostKeys", "mouse",
                                             "frameRate", "hdr",    "quality",  "chroma444"};
  EXPECT_EQ(Feature::forExtraDisplays, want);
}
