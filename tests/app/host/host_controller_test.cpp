// The host controller over a fake host link: session admission (main, extras of the same device,
// at most three), the silent-session watchdog on an injected clock, the end of a main session,
// quitting (the bye before the link stops) and the development build's pairing answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSettings>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <tuple>
#include <thread>

#include "app/host/HostController.h"
#include "tests/support/FakeDesktop.h"
#include "tests/support/FakeScreenPermission.h"
#include "tests/app/host/XServerGrant.h"
#include "app/host/ui/ShellUpdates.h"
#include "kit/link/FakeLinkSession.h"
#include "tests/app/host/LogLines.h"
#include "tests/app/host/Pump.h"
#include "tests/app/host/QuietSessions.h"
#include "tests/app/update/UpdateTestKit.h"
#include "tests/support/Peers.h"
#include "tests/support/ProcStatus.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace host_controller_test {

using namespace vzhost;
using namespace zuzoze;
using namespace std::chrono_literals;
using vztest::pumpUntil;

namespace {

class FakeHostLink final : public HostLink {
 public:
  std::shared_ptr<AsyncStream<std::shared_ptr<LinkSession>>> sessions() const override { return sessions_; }
  std::shared_ptr<AsyncStream<HostLinkStatus>> status() const override { return status_; }
  Async<void> start() override { return Async<void>::ready(); }
  std::shared_ptr<AsyncStream<PairRequest>> pairRequests() const override { return pairs_; }
  Async<std::string> beginPairing() override { return Async<std::string>::ready("pair"); }
  void cancelPairing() override {}
  void approvePairing(const std::string& id) override { answers.push_back("approve " + id); }
  void denyPairing(const std::string& id) override { answers.push_back("deny " + id); }
  void stop() override { stopped = true; }

  std::vector<std::string> answers;
  std::atomic<bool> stopped{false};

  std::shared_ptr<AsyncStream<std::shared_ptr<LinkSession>>> sessions_ = AsyncStream<std::shared_ptr<LinkSession>>::make();
  std::shared_ptr<AsyncStream<HostLinkStatus>> status_ = AsyncStream<HostLinkStatus>::make(8);
  std::shared_ptr<AsyncStream<PairRequest>> pairs_ = AsyncStream<PairRequest>::make();
};

struct Rig {
  vztest::TempDir dir;
  QSettings settings{(dir / "host.ini").c_str(), QSettings::IniFormat};
  std::shared_ptr<FakeHostLink> link = std::make_shared<FakeHostLink>();
  bool refuseLink = false;  // the link factory throws
  std::vector<std::pair<double, std::function<void()>>> timers;
  int terminated = 0;
  std::unique_ptr<HostController> controller;
  std::shared_ptr<platform::FakeScreenPermission> grant =
      std::make_shared<platform::FakeScreenPermission>(platform::FakeScreenPermission::Settings{.words = vztest::xServerWords()});

  explicit Rig(HostOptions options = {}) {
    HostController::Environment env;
    env.desktop = std::make_shared<platform::FakeDesktop>(grant);
    env.makeLink = [this](const HostOptions&, const std::string&) {
      if (refuseLink) throw std::runtime_error("no link here");
      return link;
    };
    vztest::quietSessions(env);
    env.after = [this](double s, std::function<void()> work) { timers.emplace_back(s, std::move(work)); };
    env.mainDisplayBounds = [] { return Rect{0, 0, 640, 480}; };
    env.terminate = [this] { ++terminated; };
    env.settings = &settings;
    options.source = CaptureSourceKind::testPattern;
    controller = std::make_unique<HostController>(options, env);
    controller->launch();
    pumpUntil([&] { return controller->isRunning(); });
  }
  ~Rig() {
    auto sessions = all;
    for (auto& s : sessions) s->end("test over");
    pumpUntil([&] {
      return !controller->session() && controller->extras().empty() && controller->arriving().empty();
    });
    // The sessions the test replaced end on their own: none may still be ending when the
    // application goes, or its main-thread work would run on the session's thread.
    EXPECT_TRUE(pumpUntil([] { return StreamingSession::remaining() == 0; }, std::chrono::seconds(30)))
        << "a session was not taken down";
    HostLog::shared().setOnLine(nullptr);
  }

  std::shared_ptr<FakeLinkSession> connect(const std::string& name, const std::string& device) {
    auto s = std::make_shared<FakeLinkSession>(name, device);
    all.push_back(s);
    const auto before = controller->arriving().size();
    link->sessions_->yield(s);
    pumpUntil([&] { return controller->arriving().size() > before; });
    return s;
  }
  static void hello(FakeLinkSession& s, std::optional<std::uint32_t> extra = std::nullopt) {
    s.deliver(LinkEvent::control(
        ControlMessage::hello(ClientHello(1, s.peerName(), Viewport{640, 480, 1, "window"}, {"hevc"}, {}, "linux", extra))
            .encoded()));
  }
  static std::optional<std::string> byeOf(FakeLinkSession& s) {
    std::optional<std::string> reason;
    pumpUntil([&] {
      for (auto& b : s.sentControls()) {
        auto m = ControlMessage::decode(b);
        if (m.kind() == ControlMessage::Kind::bye) reason = m.as<std::string>();
      }
      return reason.has_value();
    });
    return reason;
  }
  static bool welcomed(FakeLinkSession& s) {
    return pumpUntil([&] {
      for (auto& b : s.sentControls())
        if (ControlMessage::decode(b).kind() == ControlMessage::Kind::welcome) return true;
      return false;
    });
  }
  std::vector<std::shared_ptr<FakeLinkSession>> all;
};

}  // namespace

TEST(HostController, ASecondDeviceReplacesTheMainSessionAndItsExtras) {
  Rig rig;
  auto first = rig.connect("First", "dev-1");
  Rig::hello(*first);
  ASSERT_TRUE(Rig::welcomed(*first));
  auto extra = rig.connect("First", "dev-1");
  Rig::hello(*extra, 2);
  ASSERT_TRUE(Rig::welcomed(*extra));
  EXPECT_EQ(rig.controller->extras().size(), 1u);

  vztest::LogLines log;
  auto second = rig.connect("Second", "dev-2");
  Rig::hello(*second);
  ASSERT_TRUE(Rig::welcomed(*second));
  EXPECT_EQ(Rig::byeOf(*first), "another device connected");
  EXPECT_EQ(Rig::byeOf(*extra), "another device connected");
  EXPECT_EQ(log.count("session: replacing First with Second"), 1);
  EXPECT_EQ(rig.controller->session()->link(), second);
  EXPECT_TRUE(rig.controller->extras().empty());
}

TEST(HostController, ExtraDisplaysOnlyForTheMainDeviceAndAtMostThree) {
  Rig rig;
  // No main session yet.
  auto early = rig.connect("Phone", "dev-1");
  Rig::hello(*early, 2);
  EXPECT_EQ(Rig::byeOf(*early), "no session of this device to add a display to");

  auto main = rig.connect("Phone", "dev-1");
  Rig::hello(*main);
  ASSERT_TRUE(Rig::welcomed(*main));
  auto stranger = rig.connect("Other", "dev-9");
  Rig::hello(*stranger, 2);
  EXPECT_EQ(Rig::byeOf(*stranger), "no session of this device to add a display to");

  vztest::LogLines log;
  for (std::uint32_t id : {2u, 3u, 4u}) {
    auto e = rig.connect("Phone", "dev-1");
    Rig::hello(*e, id);
    ASSERT_TRUE(Rig::welcomed(*e)) << id;
  }
  EXPECT_EQ(log.count("session: Phone added display 4 (3 extra)"), 1);
  auto fourth = rig.connect("Phone", "dev-1");
  Rig::hello(*fourth, 5);
  EXPECT_EQ(Rig::byeOf(*fourth), "no more than 3 extra displays at once");

  // The main session ends: its extras are sent away with the reason.
  auto extras = rig.controller->extras();
  ASSERT_EQ(extras.size(), 3u);
  main->end("gone");
  for (auto& e : extras)
    EXPECT_EQ(Rig::byeOf(*std::static_pointer_cast<FakeLinkSession>(e->link())), "the session they belong to ended");
  EXPECT_TRUE(pumpUntil([&] { return !rig.controller->session() && !rig.controller->summary(); }));
  // The extras end after the main session; their picture sources draw with the toolkit, which
  // the test program's exit takes down: every one has stopped before the test is over.
  EXPECT_TRUE(pumpUntil([] { return vztest::threadsNamed(::getpid(), "vz.testpattern") == 0; }));
}

TEST(HostController, ASilentSessionIsClosedAfterFifteenSecondsAnAdmittedOneIsNot) {
  Rig rig;
  vztest::LogLines log;
  auto silent = rig.connect("Mute", "dev-1");
  auto talker = rig.connect("Talker", "dev-2");
  Rig::hello(*talker);
  ASSERT_TRUE(Rig::welcomed(*talker));
  // Two watchdogs were set for 15 s; run them as if the time had passed.
  std::vector<std::function<void()>> due;
  for (auto& [seconds, work] : rig.timers)
    if (seconds == HostController::helloTimeout) due.push_back(work);
  ASSERT_EQ(due.size(), 2u);
  for (auto& work : due) work();
  EXPECT_EQ(Rig::byeOf(*silent), "no hello");
  EXPECT_EQ(log.count("session: Mute connected and said nothing; closed"), 1);
  std::this_thread::sleep_for(50ms);
  for (auto& b : talker->sentControls())
    EXPECT_NE(ControlMessage::decode(b).kind(), ControlMessage::Kind::bye);
  EXPECT_EQ(rig.controller->session()->link(), talker);
}

TEST(HostController, QuittingSaysByeBeforeTheLinkStopsAndEndsLater) {
  Rig rig;
  auto main = rig.connect("Main", "dev-1");
  Rig::hello(*main);
  ASSERT_TRUE(Rig::welcomed(*main));
  rig.timers.clear();
  rig.controller->quit();
  EXPECT_EQ(Rig::byeOf(*main), "host quitting");
  // Stopping the link closes its connections at once: it waits for the bye to leave.
  EXPECT_FALSE(rig.link->stopped);
  ASSERT_EQ(rig.timers.size(), 2u);
  EXPECT_EQ(rig.timers[0].first, 0.15);
  EXPECT_EQ(rig.timers[1].first, 0.3);  // the application's end
  rig.timers[0].second();
  EXPECT_TRUE(rig.link->stopped);
}

// Quit ends the application only once every session, extras included, has ended, its capture has
// stopped and it is wholly taken down; sessions that do not end hold it at most HostController::quitWait.
TEST(HostController, QuitEndsTheApplicationOnceEverySessionHasEndedOrTheWaitIsOver) {
  for (const bool sessionsEnd : {true, false}) {
    Rig rig;
    vztest::LogLines log;
    auto main = rig.connect("Phone", "dev-1");
    Rig::hello(*main);
    ASSERT_TRUE(Rig::welcomed(*main));
    for (std::uint32_t id : {2u, 3u}) {
      auto extra = rig.connect("Phone", "dev-1");
      Rig::hello(*extra, id);
      ASSERT_TRUE(Rig::welcomed(*extra));
    }
    rig.timers.clear();
    rig.controller->quit();
    // Runs the timers in the order they are due, as the event loop would, on a simulated clock.
    double now = 0;
    std::vector<double> due;
    auto runTimers = [&](int most) {
      for (; most > 0 && !rig.terminated; --most) {
        for (std::size_t i = due.size(); i < rig.timers.size(); ++i) due.push_back(now + rig.timers[i].first);
        auto first = std::min_element(due.begin(), due.end());
        if (first == due.end() || *first == INFINITY) return;
        now = *first;
        *first = INFINITY;
        auto work = rig.timers[std::size_t(first - due.begin())].second;
        work();
      }
    };
    runTimers(3);  // the link stops, the bye's moment passes, one more look
    EXPECT_TRUE(rig.link->stopped);
    EXPECT_EQ(rig.terminated, 0) << "the sessions still run";
    if (sessionsEnd) {
      // A session's last owner can be a thread of its own, still taking it down after it ended.
      auto held = rig.controller->session();
      for (auto& s : rig.all) s->end("link stopped");
      ASSERT_TRUE(pumpUntil([&] { return rig.controller->liveSessions() == 0; }));
      ASSERT_TRUE(pumpUntil([] { return StreamingSession::remaining() == 1; }));
      runTimers(1);
      EXPECT_EQ(rig.terminated, 0) << "a session is still being taken down";
      held.reset();  // a thread of its own may still hold it a moment
      ASSERT_TRUE(pumpUntil([] { return StreamingSession::remaining() == 0; }));
      runTimers(1);
      EXPECT_EQ(rig.terminated, 1);
      EXPECT_EQ(vztest::threadsNamed(::getpid(), "vz.testpattern"), 0);
    } else {
      runTimers(1000);
      EXPECT_EQ(rig.terminated, 1);
      EXPECT_NEAR(now, HostController::quitWait, 0.01);
      EXPECT_EQ(log.count("quit: 3 session(s) still ending; quitting anyway"), 1);
      // Ended now, so that none still runs while the test's process exits.
      for (auto& s : rig.all) s->end("link stopped");
      EXPECT_TRUE(pumpUntil([] { return StreamingSession::remaining() == 0; }));
    }
  }
}

TEST(HostController, TheDevelopmentAnswerApprovesItsCodeOrApproveAndDeniesTheRest) {
  for (auto [answer, code, expected] : {std::tuple{"approve", "111111", "approve dev-1"},
                                        std::tuple{"123456", "123456", "approve dev-1"},
                                        std::tuple{"123456", "654321", "deny dev-1"},
                                        std::tuple{"deny", "111111", "deny dev-1"}}) {
    HostOptions options;
    options.answerPairing = answer;
    options.answerAfter = 0.5;
    Rig rig(options);
    rig.timers.clear();
    rig.link->pairs_->yield(PairRequest{"dev-1", "Phone", code, Timestamp{}});
    ASSERT_TRUE(pumpUntil([&] { return !rig.timers.empty(); })) << answer;
    EXPECT_EQ(rig.timers.back().first, 0.5);
    EXPECT_TRUE(rig.link->answers.empty()) << "the owner's moment passes first";
    rig.timers.back().second();
    EXPECT_EQ(rig.link->answers, std::vector<std::string>{expected}) << answer << " " << code;
  }
}

namespace {
bool logged(const HostController& c, const std::string& text) {
  QCoreApplication::processEvents();
  for (const auto& l : c.logLines())
    if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
  return false;
}
}  // namespace

TEST(HostController, ExitAfterNamesTheSecondsAsGiven) {
  for (auto [seconds, text] : {std::pair{2.25, "exit-after 2.25s reached; quitting"},
                               std::pair{5.0, "exit-after 5.0s reached; quitting"},
                               std::pair{0.1, "exit-after 0.1s reached; quitting"}}) {
    HostOptions options;
    options.exitAfter = seconds;
    Rig rig(options);
    auto timer = std::find_if(rig.timers.begin(), rig.timers.end(), [&](auto& t) { return t.first == seconds; });
    ASSERT_NE(timer, rig.timers.end()) << text;
    timer->second();
    EXPECT_TRUE(logged(*rig.controller, text)) << text;
  }
}

// The system's timers never fire early, whatever their length and wherever they start: a
// toolkit's coarse timer of two seconds or more may come a twentieth early (--exit-after).
TEST(HostController, TheSystemsTimersNeverFireEarly) {
  const auto after = HostController::Environment::system().after;
  using Clock = std::chrono::steady_clock;
  const auto begun = Clock::now();
  std::vector<double> delays;
  for (int i = 0; i < 10; ++i) delays.push_back(2.0 + 0.05 * i);  // ten places between the toolkit's boundaries
  std::vector<std::optional<Clock::duration>> fired(delays.size());
  for (std::size_t i = 0; i < delays.size(); ++i)
    after(delays[i], [&fired, i, begun] { fired[i] = Clock::now() - begun; });
  ASSERT_TRUE(pumpUntil([&] { return std::all_of(fired.begin(), fired.end(), [](auto& f) { return f.has_value(); }); },
                        10s));
  for (std::size_t i = 0; i < delays.size(); ++i)
    EXPECT_GE(std::chrono::duration<double>(*fired[i]).count(), delays[i]) << "after " << delays[i] << " s";
}

// The development link listens itself: its log names no service it does not use.
TEST(HostController, TheLinksReachabilityIsLoggedAsTheLinkHasIt) {
  struct Case {
    bool dev;
    std::string up, down;
  } cases[] = {
      {false, "link: service connected (https://rendezvous.vuzorud.org)",
       "link: service not connected (https://rendezvous.vuzorud.org)"},
      {true, "link: listening (dev TCP on 127.0.0.1:47800)", "link: not listening (dev TCP on 127.0.0.1:47800)"},
  };
  for (const auto& c : cases) {
    HostOptions options;
    options.useDevLink = c.dev;
    options.serviceURL = "https://rendezvous.vuzorud.org";
    Rig rig(options);
    rig.link->status_->yield(HostLinkStatus{true, false, 0, std::nullopt});
    EXPECT_TRUE(pumpUntil([&] { return logged(*rig.controller, c.up); })) << c.up;
    rig.link->status_->yield(HostLinkStatus{false, false, 0, std::nullopt});
    EXPECT_TRUE(pumpUntil([&] { return logged(*rig.controller, c.down); })) << c.down;
  }
}

// A new service whose link cannot be made leaves no link: pairing no longer reaches the stopped
// one, neither to begin a pairing nor to take its requests.
TEST(HostController, AFailedLinkLeavesPairingWithoutTheStoppedLink) {
  Rig rig;
  const auto stopped = rig.link;
  rig.refuseLink = true;
  rig.controller->setServiceURL("https://elsewhere.example.net");
  EXPECT_TRUE(stopped->stopped);
  EXPECT_TRUE(logged(*rig.controller, "link: cannot be created: no link here"));

  rig.controller->pairing().beginPairing();
  stopped->pairs_->yield(PairRequest{"dev-1", "Phone", "123456", Timestamp{}});
  pumpUntil([] { return false; }, 300ms);
  EXPECT_FALSE(rig.controller->pairing().pairingLink());
  EXPECT_TRUE(rig.controller->pairRequests().empty());
}

// The desktop ends its grant while no client is connected: the next client is told the truth in
// its welcome, not the input the grant allowed before.
TEST(HostController, AStopBetweenClientsIsInTheNextWelcome) {
  Rig rig;
  rig.grant->end();
  auto next = rig.connect("Next", "dev-2");
  Rig::hello(*next);
  ASSERT_TRUE(Rig::welcomed(*next));
  std::string mode;
  for (auto& b : next->sentControls())
    if (auto m = ControlMessage::decode(b); m.kind() == ControlMessage::Kind::welcome) mode = m.as<HostWelcome>().inputMode;
  EXPECT_EQ(mode, "untrusted");
}

TEST(HostController, RequestPermissionsSaysWhatEachNeedsAndLooksAgain) {
  HostOptions options;
  options.requestPermissions = true;
  Rig rig(options);
  for (const char* line : {"permissions: asked for at launch (--request-permissions)",
                           "permissions: sharing the screen needs an X display this program can open (DISPLAY and its "
                           "authority)",
                           "permissions: remote input needs the X display's XTEST extension"})
    EXPECT_TRUE(logged(*rig.controller, line)) << line;
  Rig quiet;
  EXPECT_FALSE(logged(*quiet.controller, "permissions: asked for at launch (--request-permissions)"));
}

TEST(HostController, KeepsTheNewestTwoHundredLogLines) {
  Rig rig;
  for (int i = 0; i < 250; ++i) rig.controller->appendLogLine("line " + std::to_string(i));
  ASSERT_EQ(rig.controller->logLines().size(), HostController::maxLogLines);
  EXPECT_EQ(rig.controller->logLines().back(), "line 249");
  EXPECT_EQ(rig.controller->logLines().front(), "line 50");
}

// The updater asks the application through the shell; the views see the updater's offer.
TEST(HostController, UpdaterAndViewsMeetThroughTheShell) {
  Rig rig;
  vztest::TempDirectory temp;
  vztest::TestFeed feed;
  vztest::SigningKey publisher;
  const auto running = temp.folder.path() / "apps/Vuzorud";
  vztest::makeBundle(running, "57", nullptr);
  vztest::makeBundle(temp.folder.path() / "stage/Vuzorud", "58", &publisher);
  feed.publish(vztest::packTar(temp.folder.path() / "stage"), 58);
  setenv("VUZORUD_UPDATE_URL", feed.server.url().c_str(), 1);
  setenv("VUZORUD_UPDATE_KEY", feed.manifestKey.publicBase64().c_str(), 1);

  auto clock = std::make_shared<vztest::ManualClock>();
  vzupdate::Updater updater(nullptr, {publisher.publicBase64(), running, zuzoze::UpdateFeed::platformKey(), clock});
  bool windowOpen = true;
  int changes = 0;
  {
    ShellUpdates updates(*rig.controller, updater, {.windowOpen = [&] { return windowOpen; }, .sessionStowed = {}});
    QObject::connect(&updates, &HostUpdates::changed, [&] { ++changes; });
    auto facts = updates.idleFacts();
    EXPECT_TRUE(facts.clientWindowOpen);
    EXPECT_FALSE(facts.hostSession || facts.pairRequests || facts.pairingWindow || facts.sessionStowed);

    rig.link->status_->yield(HostLinkStatus{true, false, 2, std::nullopt});
    ASSERT_TRUE(pumpUntil([&] { return updates.idleFacts().linkSessionCount == 2; }));

    updater.start();
    ASSERT_TRUE(pumpUntil([&] { return clock->waiting(); }));
    ASSERT_TRUE(updates.offer());
    EXPECT_EQ(updates.offer()->version, "1.58");
    EXPECT_GE(changes, 1);
    EXPECT_FALSE(updates.installing());  // in use: nothing installs by itself
    EXPECT_EQ(feed.downloads(), 0u);
    EXPECT_EQ(updates.versionLine(), "1.57 (build 57)");
  }
  unsetenv("VUZORUD_UPDATE_URL");
  unsetenv("VUZORUD_UPDATE_KEY");
}

}  // namespace host_controller_test
