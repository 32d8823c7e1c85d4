// Parts of a client session on their own: the core's outbox and its posts back to the main
// thread, and the picture's shown region and magnifier detail.
#include <gtest/gtest.h>

#include <thread>

#include "app/client/session/SessionCore.h"
#include "app/client/session/SessionDisplays.h"
#include "app/client/session/SessionPicture.h"
#include "app/client/store/PlimSettings.h"
#include "kit/link/FakeLinkSession.h"
#include "platform/VideoDecoder.h"
#include "tests/app/client/session/SessionFixture.h"

using namespace zuzoze;
using namespace vzclient;
using Kind = ControlMessage::Kind;

namespace {

struct Parts : testing::Test {
  Parts() {
    UserDefaults::useFile(settingsDir.path() + "/client.conf");
    core.open(keeper);
  }
  ~Parts() override { UserDefaults::useFile({}); }

  std::vector<ControlMessage> sentOf(Kind kind) {
    std::vector<ControlMessage> out;
    for (auto& b : link->sentControls())
      if (auto m = ControlMessage::decode(b); m.kind() == kind) out.push_back(m);
    return out;
  }
  void welcome(std::vector<std::string> features) {
    StreamDescription s;
    s.codec = "hevc";
    s.width = 1920;
    s.height = 1080;
    s.fps = 60;
    core.setWelcome(HostWelcome(1, "Studio", s, "inject", std::move(features), "linux"));
  }

  QTemporaryDir settingsDir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeLinkSession> link = std::make_shared<FakeLinkSession>("Studio");
  std::shared_ptr<int> keeper = std::make_shared<int>(0);  // stands for the session
  int changes = 0;
  SessionCore core{link, {}, clock, std::nullopt, false, [this] { ++changes; }};
};

struct PictureParts : Parts {
  PictureParts() {
    welcome({"region", "displays"});
    picture.welcomed(core.welcome()->stream);
    picture.start();
  }
  SessionDisplays displays{core, {}, false};
  SessionPicture picture{core, displays, platform::makeHevcDecoderFactory(), nullptr};
};

}  // namespace

TEST_F(Parts, TheOutboxIsOpenFromStartToEndAndPostedWorkNeedsTheSession) {
  SessionCore closed{link, {}, clock, std::nullopt, false, {}};
  closed.send(ControlMessage::requestKeyframe());  // never opened: dropped
  EXPECT_TRUE(link->sentControls().empty());
  core.send(ControlMessage::requestKeyframe());
  core.shut();
  core.send(ControlMessage::requestKeyframe());
  EXPECT_EQ(link->sentControls().size(), 1u);

  // Datagrams are numbered by the one sequencer of the session, whichever part sends them.
  core.sendDatagram(datagram::MouseMotion{1, 0});
  closed.sendDatagram(datagram::MouseMotion{1, 0});
  core.sendDatagram(datagram::Wheel{0, 120});
  ASSERT_EQ(link->sentDatagrams().size(), 3u);
  EXPECT_EQ(Datagram::decode(link->sentDatagrams()[2])->sequence, 1);

  // Work posted from another thread runs on the main thread, and not once the session is gone,
  // even when the thread that posts it outlives the session.
  auto post = core.poster();
  std::thread::id ranOn;
  std::thread([&] { post([&] { ranOn = std::this_thread::get_id(); }); }).join();
  ASSERT_TRUE(vztest::pumpUntil([&] { return ranOn != std::thread::id(); }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  bool ranLate = false;
  post([&] { ranLate = true; });  // queued while the session lives, due after it is gone
  keeper.reset();
  std::thread([&] { post([&] { ranLate = true; }); }).join();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ranLate);
}

TEST_F(PictureParts, AReportedRegionShowsWithItsKeyframeOrAWhileAfter) {
  const StreamRegion left{0, 0, 0.5, 0.5}, right{0.5, 0, 0.5, 0.5}, low{0, 0.5, 0.5, 0.5};
  auto stream = *picture.stream();

  // No keyframe shown yet: the old picture stays until the region's keyframe, at most 0.35 s.
  stream.region = left;
  picture.takeStream(stream);
  EXPECT_FALSE(picture.shownRegion());
  clock->advance(0.3);
  EXPECT_FALSE(picture.shownRegion());
  clock->advance(0.05);
  EXPECT_EQ(picture.shownRegion(), left);

  // Its keyframe shows it at once.
  stream.region = right;
  picture.takeStream(stream);
  EXPECT_EQ(picture.shownRegion(), left);
  picture.pipeline()->onKeyframeDisplayed();  // as the decode thread reports it
  ASSERT_TRUE(vztest::pumpUntil([&] { return picture.shownRegion() == right; }));

  // Within 0.25 s of a keyframe, a new region is shown as it comes.
  stream.region = low;
  picture.takeStream(stream);
  EXPECT_EQ(picture.shownRegion(), low);
}

// A pipeline without a decoder says so as the session's notice, which goes when it has one again
// and is still the notice shown.
TEST_F(PictureParts, AStalledPictureIsTheNoticeUntilItComesBack) {
  const auto report = [&](bool stalled) {
    const int before = changes;
    std::thread([&] { picture.pipeline()->onStalled(stalled); }).join();  // from the decode thread
    ASSERT_TRUE(vztest::pumpUntil([&] { return changes > before; })) << "no change published";
  };
  report(true);
  EXPECT_EQ(core.notice(), SessionPicture::stalledNotice);
  report(false);
  EXPECT_FALSE(core.notice());
  report(true);
  core.setNotice("Keys: as typed.");
  report(false);
  EXPECT_EQ(core.notice(), "Keys: as typed.");
}

TEST_F(PictureParts, TheMagnifierAsksForItsDetailOnceSettledAndAgainOnANewDisplay) {
  const ViewZoom zoom(4, 0.5, 0.5);
  picture.setZoom(ViewZoom(4, 0.25, 0.25));
  clock->advance(0.1);
  picture.setZoom(zoom);
  clock->advance(0.1);
  EXPECT_TRUE(sentOf(Kind::region).empty()) << "asked while the zoom still moved";
  clock->advance(0.1);
  ASSERT_EQ(sentOf(Kind::region).size(), 1u);
  EXPECT_EQ(sentOf(Kind::region)[0].as<StreamRegion>(), *zoom.regionToRequest());
  // Magnified, the navigator wants small pictures of the displays.
  ASSERT_EQ(sentOf(Kind::displayPreviews).size(), 1u);
  EXPECT_EQ(sentOf(Kind::displayPreviews)[0].as<DisplayPreviewRequest>().maxWidth, 320);

  // The same zoom again asks nothing; on another display it asks again.
  picture.setZoom(ViewZoom(2, 0, 0));
  picture.setZoom(zoom);
  clock->advance(0.2);
  EXPECT_EQ(sentOf(Kind::region).size(), 1u);
  picture.leaveDisplay();
  EXPECT_FALSE(picture.zoom().magnified());
  EXPECT_FALSE(sentOf(Kind::displayPreviews).back().as<DisplayPreviewRequest>().enabled);
  picture.setZoom(zoom);
  clock->advance(0.2);
  EXPECT_EQ(sentOf(Kind::region).size(), 2u);
}
