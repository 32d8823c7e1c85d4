// The client model: links cleaned from pasted text, connecting, reconnecting on
// the 0.5, 1, 2, 4, 8 s schedule after a time-out only, waking, and ending.
#include <deque>

#include "app/client/PlimModel.h"
#include "kit/link/LinkError.h"
#include "tests/app/client/SessionFixture.h"

using namespace zuzoze;
using namespace vzclient;
using vztest::pumpUntil;
using Screen = PlimModel::Screen;

namespace {

// Answers each connect with the next scripted result and notes when it was asked.
class ScriptedLink : public ClientLink {
 public:
  explicit ScriptedLink(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  std::string pairCode(const std::string&) override { return "123456"; }
  Async<SavedHost> pair(const std::string&) override { return Async<SavedHost>::failed(LinkError::pairingDenied()); }
  Async<std::shared_ptr<LinkSession>> connect(const SavedHost&) override {
    asked.push_back(clock_->now());
    if (results.empty()) return Async<std::shared_ptr<LinkSession>>::failed(LinkError::hostOffline());
    auto r = results.front();
    results.pop_front();
    if (auto* e = std::get_if<LinkError>(&r)) return Async<std::shared_ptr<LinkSession>>::failed(*e);
    return Async<std::shared_ptr<LinkSession>>::ready(std::get<std::shared_ptr<FakeLinkSession>>(r));
  }
  std::deque<std::variant<std::shared_ptr<FakeLinkSession>, LinkError>> results;
  std::vector<PlimClock::TimePoint> asked;

 private:
  std::shared_ptr<ManualClock> clock_;
};

class ModelTest : public testing::Test {
 protected:
  ModelTest() {
    UserDefaults::useFile(dir.path() + "/client.conf");
    store()->paired(saved());
  }
  ~ModelTest() override {
    model.reset();
    UserDefaults::useFile({});
  }
  std::unique_ptr<PlimStore> store() { return std::make_unique<PlimStore>(dir.path().toStdString() + "/state", nullptr); }
  static SavedHost saved() {
    SavedHost h;
    h.id = "host-1";
    h.name = "Studio";
    h.address = "127.0.0.1:1";
    return h;
  }
  void make(PlimOptions options = {}) {
    PlimModel::Services s;
    s.link = link;
    s.store = store();
    s.session.clock = clock;
    s.session.makeSound = vztest::SessionFixture::quietSound;
    s.session.holdsWakeLock = false;
    s.wake.sendPacket = [this](Bytes, std::string target) { packets.push_back(target); };
    s.wake.ask = [this](std::string, std::string) {
      ++asks;
      return Async<bool>::ready(false);
    };
    model = std::make_unique<PlimModel>(options, std::move(s));
  }
  // Lets the link's answers reach the main thread.
  void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Steps the clock in small steps, handling what each step starts.
  void advance(double seconds) {
    for (double t = 0; t < seconds - 1e-9; t += 0.05) {
      clock->advance(0.05);
      settle();
    }
  }
  std::vector<double> askedAfter(PlimClock::TimePoint origin) {
    std::vector<double> out;
    for (auto t : link->asked) out.push_back(std::round(std::chrono::duration<double>(t - origin).count() * 100) / 100);
    return out;
  }

  QTemporaryDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>(clock);
  std::unique_ptr<PlimModel> model;
  std::vector<std::string> packets;
  int asks = 0;
};

}  // namespace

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

TEST_F(ModelTest, ReconnectsOnTheScheduleOnlyAfterATimeOut) {
  auto first = std::make_shared<FakeLinkSession>("Studio");
  link->results.push_back(first);
  make();
  model->connect(model->hosts().front());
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
  model->connect(model->hosts().front());
  ASSERT_TRUE(pumpUntil([&] { return model->session() != nullptr; }));
  first->end("timed_out");
  ASSERT_TRUE(pumpUntil([&] { return model->screen().kind == Screen::Kind::waiting; }));
  advance(2);
  EXPECT_EQ(model->screen().kind, Screen::Kind::session);
  ASSERT_TRUE(model->session());

  auto second = std::dynamic_pointer_cast<FakeLinkSession>(model->session()->link());
  link->results = {LinkError::notPaired("removed on the host")};
  second->end("timed_out");
  ASSERT_TRUE(pumpUntil([&] { return model->screen().kind == Screen::Kind::waiting; }));
  advance(1);
  EXPECT_EQ(model->screen().kind, Screen::Kind::start);
  EXPECT_EQ(model->message(), "This Mac is no longer paired with Studio: removed on the host");
  EXPECT_EQ(link->asked.size(), 4u);
}

TEST_F(ModelTest, AByeEndsWithoutReconnecting) {
  auto first = std::make_shared<FakeLinkSession>("Studio");
  link->results.push_back(first);
  make();
  model->connect(model->hosts().front());
  ASSERT_TRUE(pumpUntil([&] { return model->session() != nullptr; }));
  first->deliver(LinkEvent::control(ControlMessage::bye("host quitting").encoded()));
  ASSERT_TRUE(pumpUntil([&] { return model->screen().kind == Screen::Kind::start; }));
  EXPECT_EQ(model->message(), "The host ended the session: host quitting");
  advance(2);
  EXPECT_EQ(link->asked.size(), 1u);
}

TEST_F(ModelTest, FailuresAndWaking) {
  make();
  model->connect(model->hosts().front());  // no wake information: fails at once
  ASSERT_TRUE(pumpUntil([&] { return model->screen().kind == Screen::Kind::start; }));
  EXPECT_EQ(model->message(), "Could not connect: The computer is offline.");

  // A wake key but no local target: asked in attempts 1 and 2, one connect between, then given up.
  auto s = store();
  s->setWake("host-1", WakeInfo{"00:11:22:33:44:55", std::nullopt, std::string(64, 'a')});
  auto h = s->hosts().front();
  h.saved.serviceURL = "https://service.example";
  vztest::LogLines log;
  model->connect(h);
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
