// The client model: links cleaned from pasted text, connecting, reconnecting on
// the 0.5, 1, 2, 4, 8 s schedule after a time-out only, waking, and ending.
#include <deque>
#include <thread>

#include "app/client/model/PlimModel.h"
#include "base/ThreadRole.h"
#include "kit/link/LinkError.h"
#include "tests/app/client/model/ModelFixture.h"

using namespace zuzoze;
using namespace vzclient;
using vztest::pumpUntil;
using Screen = PlimModel::Screen;
using vztest::ModelTest;

TEST(PlimModelLinks, CleanLink) {
  struct Case {
    std::string text;
    std::optional<std::string> link;
  } cases[] = {
      {"open this: vuzorud://pair?v=1&ho st=ab\n&secret=c\" and more", "vuzorud://pair?v=1&host=ab&secret=c"},
      {"vuzorud://pair?host=a,b)x", "vuzorud://pair?host=a,b"},
      {"vuzorud://dev?host=127.0.0.1", std::nullopt},
      {"vuzorud://pair?v=1", std::nullopt},
      {"VUZORUD://pair?host=a", std::nullopt},
      {"vuzorud://PAIR?host=a", std::nullopt},
      {"no link", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(PlimModel::cleanLink(c.text), c.link) << c.text;
}

// The model and its parts belong to the main thread: a development build stops at a call from
// another one, rather than leaving it to a race that shows once in a while.
TEST_F(ModelTest, ACallFromAnotherThreadStopsADevelopmentBuild) {
  if (!base::threadChecksOn()) GTEST_SKIP() << "the checks are on in development builds only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make();
  EXPECT_DEATH(std::thread([&] { model->cards().setShowStats(true); }).join(), "thread rule broken: main thread only");
  EXPECT_DEATH(std::thread([&] { model->connecting().cancel(); }).join(), "main thread only");
  model->cards().setShowStats(true);  // on its own thread
  EXPECT_TRUE(model->cards().showStats());
}

TEST_F(ModelTest, ReconnectsOnTheScheduleOnlyAfterATimeOut) {
  auto first = std::make_shared<FakeLinkSession>("Studio");
  link->results.push_back(first);
  make();
  model->connecting().connect(model->hosts().front());
  ASSERT_TRUE(pumpUntil([&] { return model->session() != nullptr; }));
  EXPECT_EQ(model->screen().kind, Screen::Kind::session);

  first->end("timed_out");
  ASSERT_TRUE(pumpUntil([&] { return model->screen().kind == Screen::Kind::waiting; }));
  EXPECT_EQ(model->screen().value, "The connection to Studio was lost. Reconnecting (1 of 5)…");
  EXPECT_FALSE(model->session());
  auto origin = clock->now();
  link->asked.clear();
  advance(16);
  EXPECT_EQ(askedAfter(origin), (std::vector<double>{0.5, 1.5, 3.5, 7.5, 15.5}));
  EXPECT_EQ(model->screen().kind, Screen::Kind::start);
  EXPECT_EQ(model->message(), "Could not reconnect to Studio. The computer is offline.");
}

TEST_F(ModelTest, ReconnectSucceedsOrStopsWhenNoLongerPaired) {
  auto first = std::make_shared<FakeLinkSession>("Studio");
  link->results = {first, LinkError::timedOut(), std::make_shared<FakeLinkSession>("Studio")};
  make();
  model->connecting().connect(model->hosts().front());
  ASSERT_TRUE(pumpUntil([&] { return model->session() != nullptr; }));
  first->end("timed_out");
  ASSERT_TRUE(pumpUntil([&] { return model->screen().kind == Screen::Kind::waiting; }));
  advance(2);
  EXPECT_EQ(model->screen().kind, Screen::Kind::session);
  ASSERT_TRUE(model->session());

  auto second = std::dynamic_pointer_cast<FakeLinkSession>(model->session()->core().link());
  link->results = {LinkError::notPaired("removed on the host")};
  second->end("timed_out");
  ASSERT_TRUE(pumpUntil([&] { return model->screen().kind == Screen::Kind::waiting; }));
  advance(1);
  EXPECT_EQ(model->screen().kind, Screen::Kind::start);
  EXPECT_EQ(model->message(), "This computer is no longer paired with Studio: removed on the host");
  EXPECT_EQ(link->asked.size(), 4u);
}

TEST_F(ModelTest, AByeEndsWithoutReconnecting) {
  auto first = std::make_shared<FakeLinkSession>("Studio");
  link->results.push_back(first);
  make();
  model->connecting().connect(model->hosts().front());
  ASSERT_TRUE(pumpUntil([&] { return model->session() != nullptr; }));
  first->deliver(LinkEvent::control(ControlMessage::bye("host quitting").encoded()));
  ASSERT_TRUE(pumpUntil([&] { return model->screen().kind == Screen::Kind::start; }));
  EXPECT_EQ(model->message(), "The host ended the session: host quitting");
  advance(2);
  EXPECT_EQ(link->asked.size(), 1u);
}

TEST_F(ModelTest, FailuresAndWaking) {
  make();
  model->connecting().connect(model->hosts().front());  // no wake information: fails at once
  ASSERT_TRUE(pumpUntil([&] { return model->screen().kind == Screen::Kind::start; }));
  EXPECT_EQ(model->message(), "Could not connect: The computer is offline.");

  // A wake key but no local target: asked in attempts 1 and 2, one connect between, then given up.
  auto s = store();
  s->setWake("host-1", WakeInfo{"00:11:22:33:44:55", std::nullopt, std::string(64, 'a')});
  auto h = s->hosts().front();
  h.saved.serviceURL = "https://service.example";
  vztest::LogLines log;
  model->connecting().connect(h);
  ASSERT_TRUE(pumpUntil([&] { return model->screen().kind == Screen::Kind::waiting; }));
  EXPECT_EQ(model->screen().value, "Studio is asleep or off. Waking it…");
  advance(4);
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(link->asked.size(), 3u);
  EXPECT_TRUE(log.has("wake: no wake key is listening"));
  EXPECT_EQ(model->message(), "Could not connect: The computer is offline.");
}

TEST_F(ModelTest, LaunchWithAnAmbiguousHostOnlySetsTheMessage) {
  auto s = store();
  auto twin = saved();
  twin.id = "host-2";
  s->paired(twin);
  PlimOptions o;
  o.host = "studio";
  o.bitrate = 12;
  make(o);
  model->launch();
  EXPECT_EQ(model->message(), "No paired host, or more than one, is called “studio”.");
  EXPECT_TRUE(link->asked.empty());
  EXPECT_EQ(PlimSettings::qualityOverride, (StreamQuality{12'000'000, std::nullopt}));
  PlimSettings::qualityOverride.reset();
}

// The start view is hidden in a session: a bad link handed to this copy then shows on the
// session's screen, and the session goes on.
TEST_F(ModelTest, ABadLinkHandedOverDuringASessionIsShownThere) {
  link->results.push_back(std::make_shared<FakeLinkSession>("Studio"));
  make();
  model->connecting().connect(model->hosts().front());
  ASSERT_TRUE(pumpUntil([&] { return model->session() != nullptr; }));
  model->takeLaunch(std::string("vuzorud://pair?unreadable"), std::nullopt, false);
  const std::string text = "That is not a Kuv Plim pairing link. Paste the vuzorud://pair link the host shows.";
  EXPECT_EQ(model->message(), text);
  EXPECT_EQ(model->screen().kind, Screen::Kind::session);
  ASSERT_TRUE(model->session());
  EXPECT_EQ(model->session()->core().notice(), text);
}
