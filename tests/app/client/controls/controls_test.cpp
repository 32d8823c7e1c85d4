// The session controls' view models: the screen's layout, subtitle and overlay
// rules with their badge and notice timings, the strip's and the toolbar's items,
// and the quality card's first values, texts and debounced request.
#include <gtest/gtest.h>

#include "app/client/controls/SessionControls.h"

using namespace vzclient;
using namespace vzclient::controls;
using zuzoze::DisplayInfo;
using zuzoze::DisplayList;
using zuzoze::LinkPath;
using zuzoze::StreamDescription;
using zuzoze::StreamQuality;

namespace {

StreamDescription stream(std::int64_t w, std::int64_t h, double dw = 0, double dh = 0) {
  StreamDescription s;
  s.width = w;
  s.height = h;
  s.desktopWidth = dw;
  s.desktopHeight = dh;
  return s;
}

DisplayList twoDisplays() { return {{DisplayInfo{1, "Left"}, DisplayInfo{2, "Right"}}, 2}; }

std::vector<std::string> titles(const std::vector<ControlItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    if (i.kind == ControlItem::Kind::button || i.kind == ControlItem::Kind::toggle) out.push_back(i.title);
  return out;
}

const ControlItem& item(const std::vector<ControlItem>& items, Action action) {
  for (const auto& i : items)
    if (i.action == action) return i;
  throw std::runtime_error("no such item");
}

}  // namespace

TEST(SessionScreen, PictureAspectAndLayout) {
  EXPECT_DOUBLE_EQ(pictureAspect(std::nullopt), 16.0 / 9.0);
  EXPECT_DOUBLE_EQ(pictureAspect(stream(0, 0)), 16.0 / 9.0);
  EXPECT_DOUBLE_EQ(pictureAspect(stream(1920, 1080, 1000, 500)), 2.0);
  EXPECT_DOUBLE_EQ(pictureAspect(stream(1600, 1200)), 4.0 / 3.0);

  EXPECT_EQ(pictureRect({800, 600}, false, 2.0), QRectF(0, 0, 800, 600));
  // Height-limited: the strip sits at the bottom; width-limited: one centred block.
  auto wide = pictureRect({1920, 1200}, true, 16.0 / 9.0);
  EXPECT_EQ(wide, QRectF(0, 40, 1920, 1080));
  EXPECT_DOUBLE_EQ(wide.bottom() + stripHeight, 1160);
  auto narrow = pictureRect({1920, 1200}, true, 4.0 / 3.0);
  EXPECT_NEAR(narrow.left(), 186.67, 0.01);
  EXPECT_NEAR(narrow.width(), 1546.67, 0.01);
  EXPECT_DOUBLE_EQ(narrow.top(), 0);
  EXPECT_DOUBLE_EQ(narrow.height(), 1160);
  // A tiny window keeps 64 points of picture, not 60.
  EXPECT_DOUBLE_EQ(pictureRect({1000, 100}, true, 16.0 / 9.0).height(), 64);
}

TEST(SessionScreen, SubtitleParts) {
  ControlsInput in;
  in.displays = DisplayList{{DisplayInfo{1, "Only"}}, 1};
  in.path = LinkPath::relay;
  EXPECT_EQ(subtitle(in), "relay");
  in.displays = twoDisplays();
  in.path = LinkPath::directLocal;
  in.dataSaver = true;
  EXPECT_EQ(subtitle(in), "Right · direct (LAN)");  // data saver needs the host's feature too
  in.features = {"dataSaver"};
  EXPECT_EQ(subtitle(in), "Right \u00B7 direct (LAN) \u00B7 Data saver");
  in.displays->current = 9;  // no display matches
  in.path.reset();
  EXPECT_EQ(subtitle(in), "Data saver");
}

TEST(SessionScreen, OverlayConditions) {
  ControlsInput in;
  in.showDisplays = in.showWindows = in.showStats = true;
  in.displays = DisplayList{{DisplayInfo{1, "Only"}}, 1};
  in.displayChanges = 1;
  auto o = overlays(in, 1);
  EXPECT_FALSE(o.displaysCard);  // one display: no card, no scrim
  EXPECT_FALSE(o.windowsCard);   // no "windowList"
  EXPECT_FALSE(o.stats);         // empty statistics text
  EXPECT_FALSE(o.badge);         // the card flag hides the badge

  in.showDisplays = false;
  EXPECT_TRUE(overlays(in, 1).badge);
  EXPECT_FALSE(overlays(in, 0).badge);
  in.displayChanges = 0;
  EXPECT_FALSE(overlays(in, 0).badge);  // the session's first list shows none

  in.stream = stream(1920, 1080);
  in.zoomScale = 1.001;
  EXPECT_FALSE(overlays(in, 0).navigator);
  in.zoomScale = 1.5;
  EXPECT_TRUE(overlays(in, 0).navigator);
  in.stream = stream(0, 0, 1000, 500);  // desktop size without a region gives no aspect
  EXPECT_FALSE(overlays(in, 0).navigator);
  in.stream->region = zuzoze::StreamRegion{};
  EXPECT_DOUBLE_EQ(navigatorAspect(in.stream).value(), 2.0);
}

TEST(SessionScreen, BadgeStaysUpAfterTheLastChange) {
  auto clock = std::make_shared<ManualClock>();
  BadgeTimer badge(clock);
  badge.displayChangesChanged(0);
  EXPECT_EQ(badge.shown(), 0);
  badge.displayChangesChanged(1);
  EXPECT_EQ(badge.shown(), 1);
  clock->advance(1.0);
  badge.displayChangesChanged(2);
  clock->advance(1.0);  // the first change's 1.8 s has passed
  EXPECT_EQ(badge.shown(), 2);
  clock->advance(0.79);
  EXPECT_EQ(badge.shown(), 2);
  clock->advance(0.02);
  EXPECT_EQ(badge.shown(), 0);
  // Shown again for a session that already switched displays.
  BadgeTimer reopened(clock);
  reopened.displayChangesChanged(3);
  EXPECT_EQ(reopened.shown(), 3);
}

TEST(SessionScreen, NoticeClearsAfterItsOwnTime) {
  auto clock = std::make_shared<ManualClock>();
  std::optional<std::string> notice;
  NoticeTimer timer(clock, [&] { return notice; }, [&] { notice.reset(); });
  auto set = [&](const char* text) {
    notice = text;
    timer.noticeChanged(notice);
  };
  set("one");
  clock->advance(2.0);
  set("one");  // the same text keeps its time
  clock->advance(0.7);
  EXPECT_FALSE(notice);
  timer.noticeChanged(notice);

  set("two");
  clock->advance(2.0);
  set("three");  // replaced: the first timer clears nothing
  clock->advance(2.0);
  EXPECT_EQ(notice, "three");
  clock->advance(0.7);
  EXPECT_FALSE(notice);

  set("four");
  timer.screenGone();
  EXPECT_FALSE(notice);
}

TEST(FullScreenStrip, ItemsFollowTheHost) {
  ControlsInput bare;
  bare.hostName = "Studio";
  EXPECT_EQ(titles(stripItems(bare)),
            (std::vector<std::string>{"Reduce", "Magnify", "Whole display", "Statistics", "Capture mouse (Ctrl+Alt+M)",
                                      "Leave full screen (Ctrl+Alt+F)", "Put away in the corner (Ctrl+Alt+W)",
                                      "Disconnect (Ctrl+Alt+Q)"}));
  EXPECT_TRUE(item(stripItems(bare), Action::disconnect).destructive);

  ControlsInput full = bare;
  full.displays = twoDisplays();
  full.features = {"windowList", "audio", "mic", "dataSaver"};
  full.hostTakesPictureChoices = true;
  full.platform = "windows";
  full.micOn = true;
  full.dataSaver = true;  // the user setting, before the host confirmed it
  auto items = stripItems(full);
  EXPECT_EQ(items[1].kind, ControlItem::Kind::micBadge);
  EXPECT_EQ(titles(items), (std::vector<std::string>{"Displays", "Windows (Ctrl+Alt+L)", "Sound", "Microphone",
                                                     "Data saver", "Picture quality", "Reduce", "Magnify",
                                                     "Whole display", "Windows key (or Super)", "Statistics",
                                                     "Capture mouse (Ctrl+Alt+M)", "Leave full screen (Ctrl+Alt+F)",
                                                     "Put away in the corner (Ctrl+Alt+W)", "Disconnect (Ctrl+Alt+Q)"}));
  EXPECT_EQ(item(items, Action::sound).symbol, "speaker.slash");
  EXPECT_EQ(item(items, Action::microphone).symbol, "mic.fill");
  EXPECT_TRUE(item(items, Action::dataSaver).on);

  // This keyboard's own Super key is the Windows key, whatever the Mac keys mapping.
  for (auto mapping : {zuzoze::KeyMapping::literal, zuzoze::KeyMapping::position}) {
    full.keyMapping = mapping;
    EXPECT_EQ(item(stripItems(full), Action::windowsKey).title, "Windows key (or Super)");
  }
  full.platform = "macos";
  EXPECT_THROW(item(stripItems(full), Action::windowsKey), std::runtime_error);
}

TEST(FullScreenStrip, ZoomButtonsAndPlace) {
  ControlsInput in;
  auto items = stripItems(in);
  EXPECT_FALSE(item(items, Action::reduce).enabled);
  EXPECT_FALSE(item(items, Action::wholeDisplay).enabled);
  EXPECT_TRUE(item(items, Action::magnify).enabled);
  EXPECT_EQ(stripPlace(in), "");
  in.zoomScale = 1.5;
  EXPECT_TRUE(item(stripItems(in), Action::reduce).enabled);
  EXPECT_EQ(stripPlace(in), "1.5\u00D7");
  in.displays = twoDisplays();
  in.path = LinkPath::directIPv6;
  EXPECT_EQ(stripPlace(in), "Right · direct (IPv6) · 1.5×");
}

TEST(SessionToolbar, ItemsAndHelp) {
  ControlsInput in;
  auto items = toolbarItems(in);
  ASSERT_EQ(items.size(), 1u);  // a bare host: the more menu alone
  EXPECT_EQ(items[0].kind, ControlItem::Kind::moreMenu);

  in.controllers = {"A", "B"};
  in.micOn = true;
  items = toolbarItems(in);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, ControlItem::Kind::micBadge);
  EXPECT_FALSE(items[1].accent);
  EXPECT_EQ(items[1].help, "The host takes no controllers (on a PC it needs the ViGEmBus driver)");
  in.features = {"gamepad", "audio", "mic", "windowList"};
  in.displays = twoDisplays();
  in.hostTakesPictureChoices = true;
  in.soundOn = true;
  items = toolbarItems(in);
  EXPECT_EQ(titles(items),
            (std::vector<std::string>{"Displays", "Windows", "Picture Quality", "Sound", "Microphone"}));
  EXPECT_EQ(item(items, Action::sound).symbol, "speaker.wave.2.fill");
  EXPECT_EQ(items[items.size() - 2].help, "Controllers go to the host: A, B");
  EXPECT_TRUE(items[items.size() - 2].accent);
}

TEST(QualityCard, FirstValues) {
  struct Case {
    StreamQuality stored;
    bool chosen;
    std::string bitrate;
    std::string scale;
  };
  const Case cases[] = {
      {{}, false, "20 Mbit/s", "100 %"},
      {{7000000, std::nullopt}, true, "6 Mbit/s", "100 %"},  // a tie goes to the lower choice
      {{7400000, std::nullopt}, true, "8 Mbit/s", "100 %"},
      {{std::nullopt, 0.52}, false, "20 Mbit/s", "55 %"},
      {{1500000, 0.75}, true, "1.5 Mbit/s", "75 %"},
  };
  for (const auto& c : cases) {
    auto s = QualityCardState::initial(c.stored);
    EXPECT_EQ(s.chosenBitrate, c.chosen);
    EXPECT_EQ(s.bitrateText(), c.bitrate);
    EXPECT_EQ(s.scaleText(), c.scale);
  }
  auto s = QualityCardState::initial({});
  EXPECT_FALSE(s.asked().scale);  // 100 % asks for automatic, not 1.0
  EXPECT_FALSE(s.asked().bitrate);
  s.bitrateStep = 99;  // out of range steps clamp to the table
  EXPECT_EQ(s.bitrate(), 100000000);
}

TEST(QualityCard, TextsAndRows) {
  QualityCardInput in;
  EXPECT_EQ(qualityNowLine(in), "No picture yet.");
  auto s = stream(2560, 1440);
  s.fps = 60;
  s.bitrate = 20000000;
  s.hdr = true;
  s.chroma444 = true;
  in.stream = s;
  in.arriving = std::pair{60.0, 18400.0};
  EXPECT_EQ(qualityNowLine(in),
            "Now 2560 × 1440 at 60 frames a second, HDR, 4:4:4, aiming for 20 Mbit/s. Arriving: 18.4 Mbit/s.");
  // Below a megabit the rate is counted in kilobits: a still desktop's 64 kbit/s is no "0.0".
  for (const auto& [kbps, text] : std::vector<std::pair<double, std::string>>{
           {0, "0 kbit/s"}, {64, "64 kbit/s"}, {999.4, "999 kbit/s"}, {999.6, "1.0 Mbit/s"}, {1440, "1.4 Mbit/s"}}) {
    in.arriving = std::pair{1.0, kbps};
    const auto line = qualityNowLine(in);
    EXPECT_EQ(line.substr(line.find(" Arriving: ")), " Arriving: " + text + ".") << kbps;
  }
  in.arriving = std::pair{60.0, 18400.0};

  EXPECT_EQ(qualityFootnote(in),
            "This host chooses the bitrate and the resolution itself: it does not take them from a client yet.");
  in.features = {"quality", "dataSaver", "chroma444"};
  in.dataSaver = true;
  EXPECT_EQ(qualityFootnote(in), "With the data saver on, the host chooses the bitrate and the resolution.");
  auto rows = qualityRows(in);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].label, "Data saver");
  EXPECT_FALSE(rows[1].enabled);
  EXPECT_FALSE(rows[3].enabled);  // full colour, under the data saver
  in.dataSaver = false;
  rows = qualityRows(in);
  EXPECT_TRUE(rows[1].enabled && rows[2].enabled && rows[3].enabled);
}

TEST(QualityCard, AsksOnceAfterTheLastChange) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<StreamQuality> asked;
  auto card = std::make_unique<QualityCard>(clock, [] { return StreamQuality{}; },
                                            [&](const StreamQuality& q) { asked.push_back(q); });
  card->setChosenBitrate(true, std::nullopt);
  for (int step = 13; step <= 17; ++step) {
    card->setBitrateStep(step);
    clock->advance(0.2);
  }
  EXPECT_TRUE(asked.empty());
  clock->advance(0.05);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].bitrate, 60000000);

  // "Automatic" drops the bitrate and keeps the resolution; closing the card
  // right after still asks.
  card->setScaleStep(10);
  card->setChosenBitrate(false, std::nullopt);
  card.reset();
  clock->advance(0.25);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], (StreamQuality{std::nullopt, 0.75}));
}

TEST(QualityCard, ChosenStartsAtWhatTheHostAimsFor) {
  auto clock = std::make_shared<ManualClock>();
  auto s = stream(1920, 1080);
  s.bitrate = 12300000;
  // The settings as the session keeps them: each request is stored at once.
  StreamQuality settings;
  auto live = [&] { return settings; };
  auto store = [&](const StreamQuality& q) { settings = q; };
  QualityCard card(clock, live, [](const StreamQuality&) {});
  card.setChosenBitrate(true, s);
  EXPECT_EQ(card.state().bitrateText(), "12 Mbit/s");
  QualityCard noStream(clock, live, [](const StreamQuality&) {});
  noStream.setChosenBitrate(true, std::nullopt);
  EXPECT_EQ(noStream.state().bitrateText(), "20 Mbit/s");

  // Opened on a chosen 6 Mbit/s, switched to "Automatic" (stored), then back to "Chosen": the
  // setting has no bitrate any more, so the slider goes to what the host aims for.
  settings = StreamQuality{6000000, std::nullopt};
  QualityCard reopened(clock, live, store);
  EXPECT_EQ(reopened.state().bitrateText(), "6 Mbit/s");
  reopened.setChosenBitrate(false, s);
  clock->advance(0.25);
  ASSERT_FALSE(settings.bitrate);
  reopened.setChosenBitrate(true, s);
  EXPECT_EQ(reopened.state().bitrateText(), "12 Mbit/s");
}
