// The client session against a fake link: hello, the host's messages, the tick,
// input, settings and the end.
#include <QGuiApplication>
#include <algorithm>

#include "app/client/common/PlimLog.h"
#include "tests/app/client/session/SessionFixture.h"

using namespace zuzoze;
using namespace vztest;
using Kind = ControlMessage::Kind;

namespace {
ClientHello hello(const std::vector<ControlMessage>& sent) { return sent.at(0).as<ClientHello>(); }
}  // namespace

TEST_F(SessionFixture, HelloComesFirstWithTheOfferedFeatures) {
  vzclient::PlimOptions o;
  o.noClipboard = true;
  o.deviceName = "Desk";
  make(o);
  session->setFrameRate(90);  // before start: stored, but no message goes out
  EXPECT_TRUE(link->sentControls().empty());
  session->start();
  auto h = hello(sent());
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(h.deviceName, "Desk");
  EXPECT_EQ(h.platform, "linux");
  EXPECT_EQ(h.codecs, std::vector<std::string>{"hevc"});
  EXPECT_FALSE(h.extraDisplay);
  auto f = *h.features;
  EXPECT_EQ(f.front(), "displays");
  EXPECT_EQ(std::count(f.begin(), f.end(), "clipboard"), 0);
  EXPECT_EQ(std::count(f.begin(), f.end(), "pen"), 0);
}

TEST_F(SessionFixture, ExtraDisplaySessionOffersItsOwnList) {
  make({}, 7);
  session->start();
  auto h = hello(sent());
  EXPECT_EQ(h.extraDisplay, 7u);
  std::vector<std::string> expected{"dataSaver", "region", "hostKeys", "mouse", "frameRate", "hdr", "quality"};
  auto f = *h.features;
  std::erase(f, "chroma444");  // only where the decoder takes 4:4:4
  EXPECT_EQ(f, expected);
}

TEST_F(SessionFixture, WelcomeSendsStoredSettingsOnlyWhereTheHostTakesThem) {
  auto& d = vzclient::UserDefaults::standard();
  d.set("frameRate", std::int64_t{120});
  d.set("dataSaver", true);
  d.set("hdr", true);
  make();
  session->start();
  welcomeWith({"dataSaver", "hdr", "audio"});
  auto after = sentSince(1);
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0], ControlMessage::dataSaver(true));
  EXPECT_EQ(after[1], ControlMessage::hdr(true));  // no frameRate: the host lacks the feature
  EXPECT_EQ(after[2], ControlMessage::audio(true));
  EXPECT_TRUE(sentOf(Kind::frameRate).empty());

  // A second welcome speaking protocol 2: a notice, and the settings again.
  auto w = welcome({"frameRate"});
  w.protocolVersion = 2;
  deliver(ControlMessage::welcome(w));
  EXPECT_EQ(session->core().notice(), "The host speaks protocol v2; this app speaks v1.");
  EXPECT_EQ(sentOf(Kind::frameRate).back(), ControlMessage::frameRate(120));
}

TEST_F(SessionFixture, TickPingsReportsAndDebouncesTheViewport) {
  make();
  session->start();
  clock->advance(0.25);
  auto pings = sentOf(Kind::ping);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].as<ClockPing>().id, 1u);
  clock->advance(1.75);  // 2 s
  EXPECT_EQ(sentOf(Kind::ping).size(), 2u);
  EXPECT_EQ(sentOf(Kind::ping).back().as<ClockPing>().id, 2u);
  EXPECT_EQ(sentOf(Kind::stats).size(), 2u);
  EXPECT_NE(session->ticker().statsText().find("\n-  "), std::string::npos)
      << session->ticker().statsText();  // no stream yet
  EXPECT_NE(session->ticker().statsText().find("rtt 0 ms"), std::string::npos);
  // Below a megabit the rate is in kilobits, as the quality card says it: no "0.0 Mbit/s".
  EXPECT_TRUE(session->ticker().statsText().starts_with("0 fps  0 kbit/s  ")) << session->ticker().statsText();

  Viewport v{1000, 700, 2, "window"};
  session->ticker().setViewport(v);
  clock->advance(0.2);
  session->ticker().setViewport(v);  // the same size keeps its first time
  session->ticker().setViewport({63, 500, 2, "window"});
  clock->advance(0.3);
  ASSERT_EQ(sentOf(Kind::viewport).size(), 1u);
  EXPECT_EQ(sentOf(Kind::viewport)[0].as<Viewport>(), v);
}

// The host's liveness after its welcome: a still screen whose host answers its pings is fine;
// a host that says nothing more is marked as a connection problem within 2 s, pinged every
// 0.5 s meanwhile, and the mark goes once its pictures come again.
TEST_F(SessionFixture, AHostThatStopsAnsweringIsMarkedWithinTwoSecondsUntilHeardAgain) {
  make();
  session->start();
  welcomeWith({});
  std::size_t answered = 0;
  for (int tick = 1; tick <= 24; ++tick) {
    clock->advance(0.25);
    const auto pings = sentOf(Kind::ping);
    for (; answered < pings.size(); ++answered) {
      const auto ping = pings[answered].as<ClockPing>();
      deliver(ControlMessage::pong(ClockPong{ping.id, ping.clientTime, 0}));
    }
    ASSERT_FALSE(session->ticker().connectionProblem()) << "tick " << tick;
  }

  const auto pingsBefore = sentOf(Kind::ping).size();
  double silent = 0;
  while (silent < 2.0 && !session->ticker().connectionProblem()) {
    clock->advance(0.25);
    silent += 0.25;
  }
  EXPECT_TRUE(session->ticker().connectionProblem());
  EXPECT_GE(silent, vzclient::SessionTicker::quietLimit);
  EXPECT_GE(sentOf(Kind::ping).size(), pingsBefore + 2);
  EXPECT_FALSE(session->core().ended()) << "marked, not ended: the link decides that";

  // The link's own news is not the host speaking: a path that went quiet keeps the mark.
  link->deliver(LinkEvent::path(LinkPath::relay));
  ASSERT_TRUE(pumpUntil([&] { return session->path() == LinkPath::relay; }));
  for (int tick = 0; tick < 8; ++tick) {
    clock->advance(0.25);
    ASSERT_TRUE(session->ticker().connectionProblem()) << "tick " << tick << " after the path event";
  }

  link->deliver(LinkEvent::videoFrame(Bytes{1, 2, 3}, false));
  EXPECT_TRUE(pumpUntil([&] {
    clock->advance(0.25);
    return !session->ticker().connectionProblem();
  }));
}

// A pong is timed when the link delivers it: a main thread busy for 0.4 s (a window opening)
// neither lengthens the round trip nor moves the host's clock, whose estimate dates the frames.
TEST_F(SessionFixture, APongIsTimedWhenItArrivesNotWhenTheMainThreadTakesIt) {
  make();
  session->start();
  clock->advance(0.25);
  const auto ping = sentOf(Kind::ping).at(0).as<ClockPing>();
  link->deliver(LinkEvent::control(ControlMessage::pong(ClockPong{ping.id, ping.clientTime, ping.clientTime}).encoded()));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  deliver(ControlMessage::requestKeyframe());  // the pong is handled before it
  clock->advance(0.75);  // the statistics of the first second
  const auto& text = session->ticker().statsText();
  const auto at = text.find("rtt ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_LT(std::stod(text.substr(at + 4)), 200) << text;
}

// A size the window settled on before the session started goes into the hello itself: the host
// starts its stream at that size, not at the first and then again.
TEST_F(SessionFixture, AViewportSetBeforeTheStartGoesInTheHello) {
  make();
  const Viewport settled{1190, 892, 2, "window"};
  session->ticker().setViewport(settled);
  session->start();
  auto hellos = sentOf(Kind::hello);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].as<ClientHello>().viewport, settled);
  clock->advance(1.0);
  EXPECT_TRUE(sentOf(Kind::viewport).empty());
}

// Where no window shows the statistics (a client without one), they go to the log every 5 s.
TEST_F(SessionFixture, WithoutAWindowTheStatisticsGoToTheLogEveryFiveSeconds) {
  for (const bool logs : {false, true}) {
    link = std::make_shared<FakeLinkSession>("Studio");
    logsStats = logs;
    make();
    std::vector<std::string> lines;
    vzclient::PlimLog::setObserver([&](const std::string& l) {
      if (l.starts_with("stats: ")) lines.push_back(l);
    });
    session->start();
    clock->advance(4.75);
    EXPECT_TRUE(lines.empty()) << logs;
    clock->advance(0.25);
    clock->advance(5.0);
    vzclient::PlimLog::setObserver(nullptr);
    ASSERT_EQ(lines.size(), logs ? 2u : 0u);
    if (logs) {
      EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(" | age "), std::string::npos) << lines[0];
    }
    session.reset();
  }
}

// The end's words follow who ended it: the host's bye, the link's reason, or this user's own
// close (its "Disconnected.", whatever the link then reports).
TEST_F(SessionFixture, EndMessagesAndReasons) {
  struct Case {
    std::optional<std::string> bye;
    std::string reason, message, passed;
    bool closedHere = false;
    bool closedAfterBye = false;  // an extra display's window closed once the host had quit
  } cases[] = {
      {"host quitting", "closed_by_peer", "The host ended the session: host quitting", "bye"},
      {std::nullopt, "timed_out", "The connection was lost.", "timed_out"},
      {std::nullopt, "closed_by_peer", "The host closed the session.", "closed_by_peer"},
      {std::nullopt, "weird", "Disconnected: weird", "weird"},
      {std::nullopt, "closed_by_peer", "Disconnected.", "closed", true},
      {std::nullopt, "timed_out", "Disconnected.", "closed", true},
      {"host quitting", "closed", "The host ended the session: host quitting", "bye", false, true},
  };
  for (auto& c : cases) {
    link = std::make_shared<FakeLinkSession>("Studio");
    make();
    LogLines log;
    std::optional<std::pair<std::string, std::string>> got;
    session->onEnded = [&](const std::string& m, const std::string& r) { got = {m, r}; };
    session->start();
    if (c.closedHere) session->close();
    if (c.closedAfterBye) {
      link->setEndsLater(true);
      link->deliver(LinkEvent::control(ControlMessage::bye(*c.bye).encoded()));
      ASSERT_TRUE(pumpUntil([&] { return session->bye().has_value(); }));
      session->close();
      link->end(c.reason);
    } else if (c.bye) {
      link->deliver(LinkEvent::control(ControlMessage::bye(*c.bye).encoded()));
      ASSERT_TRUE(pumpUntil([&] { return link->isClosed(); }));  // bye closes the link at once
    } else {
      link->end(c.reason);
    }
    ASSERT_TRUE(pumpUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got->first, c.message) << c.reason << c.closedHere;
    EXPECT_EQ(got->second, c.passed) << c.reason << c.closedHere;
    // After a bye the session closes the link itself; the line names the host all the same.
    const std::string line = c.bye ? "session: ended by the host (" + *c.bye + ")"
                                   : "session: ended (" + (c.closedHere ? "closed" : c.reason) + ")";
    EXPECT_TRUE(log.has(line)) << c.reason << c.closedHere;
    session.reset();
  }
}

// An extra display's session closed here because the host said bye on the main one: the host
// ended it, and its log and its end say so, though its own bye had not come yet.
TEST_F(SessionFixture, ASessionClosedBecauseTheHostEndedAnotherSaysTheHostEndedIt) {
  link->setEndsLater(true);
  make({}, 7);
  LogLines log;
  std::optional<std::pair<std::string, std::string>> got;
  session->onEnded = [&](const std::string& m, const std::string& r) { got = {m, r}; };
  session->start();
  session->endedByHost("host quitting");
  session->close();
  EXPECT_EQ(sentOf(Kind::bye), std::vector{ControlMessage::bye("the client closed the session")});
  link->end("closed");
  ASSERT_TRUE(pumpUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->first, "The host ended the session: host quitting");
  EXPECT_EQ(got->second, "bye");
  EXPECT_TRUE(log.has("session: ended by the host (host quitting)"));
  EXPECT_FALSE(log.has("session: ended (closed)"));
}

// The same, but the window goes before the link's end comes (the host quit and the client let
// go of the extra display at once): the session still says, once, that the host ended it.
TEST_F(SessionFixture, ASessionLetGoBeforeItsLinkEndsStillSaysOnceHowItEnded) {
  struct Case {
    bool hostEnded;
    std::string line;
  } cases[] = {{true, "session: ended by the host (host quitting)"}, {false, "session: ended (closed)"}};
  for (const auto& c : cases) {
    link = std::make_shared<FakeLinkSession>("Studio");
    link->setEndsLater(true);
    make({}, 7);
    LogLines log;
    session->start();
    if (c.hostEnded) session->endedByHost("host quitting");
    session->close();
    session.reset();
    std::lock_guard g(log.lock);
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [](const std::string& l) { return l.find("session: ended") != l.npos; }),
              1)
        << c.line;
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
                            [&](const std::string& l) { return l.find(c.line) != l.npos; }))
        << c.line;
  }
}

TEST_F(SessionFixture, CloseSaysByeOnceAndClosesTheLinkLater) {
  make();
  session->start();
  session->close();
  session->close();
  EXPECT_EQ(sentOf(Kind::bye), std::vector{ControlMessage::bye("the client closed the session")});
  EXPECT_FALSE(link->isClosed());
  clock->advance(0.15);
  EXPECT_TRUE(link->isClosed());
}

// Over the network a link ends only once the peer has answered the close, which can come after
// the session is gone, or while the application is being taken down at quit.
TEST_F(SessionFixture, TheSessionStopsReadingItsLinkWhenItGoesNotWhenTheLinkEnds) {
  link->setEndsLater(true);
  make();
  session->start();
  auto events = link->events();
  session.reset();
  EXPECT_TRUE(link->closeAsked());
  // Only the link and this test still hold the link's events: the session's reader let them go.
  EXPECT_EQ(events.use_count(), 2);
  link->end("the host answered the close");
}

TEST_F(SessionFixture, CursorPositionsTakeOnlyNewerSequences) {
  make();
  session->start();
  auto cursor = [&](std::uint16_t seq, std::uint16_t x) {
    link->deliver(LinkEvent::datagram(Datagram{seq, datagram::CursorPosition{{x, 1}, true, 3, true}}.encoded()));
  };
  cursor(65535, 10);
  ASSERT_TRUE(
      pumpUntil([&] { return session->picture().hostCursor() && session->picture().hostCursor()->point.x == 10; }));
  cursor(65535, 11);  // the same sequence again: dropped
  cursor(0, 12);      // wrapped: newer
  ASSERT_TRUE(pumpUntil([&] { return session->picture().hostCursor()->point.x == 12; }));
  cursor(65534, 13);  // older
  deliver(ControlMessage::requestKeyframe());
  EXPECT_EQ(session->picture().hostCursor()->point.x, 12);
}

TEST_F(SessionFixture, HeldDisplaySwitcher) {
  make();
  session->start();
  welcomeWith({"displays"});
  DisplayList list;
  list.displays = {{1, "B", 1920, 0, 100, 100, false}, {2, "A", 0, 0, 100, 100, true}, {3, "C", 3840, 0, 100, 100, false}};
  list.current = 2;
  deliver(ControlMessage::displays(list));
  session->input().key(224, true);  // Control
  session->input().key(226, true);  // Option: held alone a while, the switcher opens on the current display
  clock->advance(0.9);
  EXPECT_FALSE(session->displays().switcherOpen());
  clock->advance(0.2);
  EXPECT_TRUE(session->displays().switcherOpen());
  EXPECT_TRUE(card);
  EXPECT_FALSE(session->input().key(79, true));  // Control+Option+Right never reaches the caller
  session->input().key(79, false);
  session->input().key(79, true);
  EXPECT_EQ(session->displays().switcherPick(), 3u);
  session->input().key(224, false);
  EXPECT_EQ(sentOf(Kind::selectDisplay), std::vector{ControlMessage::selectDisplay(3)});
  EXPECT_FALSE(session->displays().switcherOpen());

  // Without both modifiers held, a step switches at once and wraps.
  session->input().key(226, false);
  session->displays().step(-1);
  EXPECT_EQ(sentOf(Kind::selectDisplay).back(), ControlMessage::selectDisplay(3));
}

// Ctrl+Alt+arrow is a window manager's workspace key: it takes the arrow and the releases, so
// the window sees Ctrl and Alt go down and never up. A keyboard gone elsewhere (the window's
// focus lost) or a desktop that says the keys are up lets them go here and on the host, and the
// switcher closes or never opens.
TEST_F(SessionFixture, TheSwitcherNeverStaysOpenWithoutCtrlAltHeld) {
  make();
  session->start();
  welcomeWith({"displays"}, "linux");  // keys reach the host as they are
  DisplayList list;
  list.displays = {{1, "Left", 0, 0, 100, 100, true}, {2, "Right", 1920, 0, 100, 100, false}};
  list.current = 1;
  deliver(ControlMessage::displays(list));
  bool desktopHolds = true;
  session->input().ctrlAltOnDesktop = [&] { return desktopHolds; };
  auto& input = session->input();
  const auto ctrlAlt = [&] {
    input.key(224, true);
    input.key(226, true);
  };
  const auto hostHolds = [&] {
    std::set<int> held;
    for (const auto& m : sentOf(Kind::key)) {
      const auto k = m.as<KeyEvent>();
      if (k.down) held.insert(k.usage);
      else held.erase(k.usage);
    }
    return held;
  };
  // Closed, shown nowhere, and nothing held on the host.
  const auto letGo = [&](const char* when) {
    EXPECT_FALSE(session->displays().switcherOpen()) << when;
    EXPECT_FALSE(card) << when;
    EXPECT_TRUE(hostHolds().empty()) << when;
  };

  // The focus lost before the hold: nothing opens, and the host lets go of Ctrl and Alt.
  ctrlAlt();
  EXPECT_EQ(hostHolds(), (std::set<int>{224, 226}));
  input.keyboardLost();
  clock->advance(2);
  letGo("focus lost before the hold");
  EXPECT_TRUE(input.heldKeys().empty());

  // The focus lost while open: closed, with no switch.
  ctrlAlt();
  clock->advance(1.1);
  ASSERT_TRUE(session->displays().switcherOpen());
  input.key(79, true);
  input.key(79, false);
  input.keyboardLost();
  letGo("focus lost while open");
  clock->advance(2);
  EXPECT_TRUE(sentOf(Kind::selectDisplay).empty());

  // Up on the desktop when the hold ends: never opens.
  ctrlAlt();
  desktopHolds = false;
  clock->advance(1.1);
  letGo("up on the desktop at the hold");

  // Up on the desktop while open: closed within a tick.
  desktopHolds = true;
  ctrlAlt();
  clock->advance(1.1);
  ASSERT_TRUE(session->displays().switcherOpen());
  clock->advance(1);
  EXPECT_TRUE(session->displays().switcherOpen()) << "still held";
  desktopHolds = false;
  clock->advance(0.25);
  letGo("up on the desktop while open");

  // The keys seen again work as before: a real hold and release switches.
  desktopHolds = true;
  ctrlAlt();
  input.key(79, true);
  input.key(79, false);
  input.key(226, false);
  input.key(224, false);
  EXPECT_EQ(sentOf(Kind::selectDisplay), std::vector{ControlMessage::selectDisplay(2)});
}

// Ctrl+Alt begins the client's own shortcuts and many of the host's: typing one, however slowly,
// never opens the switcher; Ctrl+Alt+arrow opens it at once.
TEST_F(SessionFixture, CtrlAltChordsLeaveTheSwitcherClosed) {
  make();
  session->start();
  welcomeWith({"displays"});
  DisplayList list;
  list.displays = {{1, "Left", 0, 0, 100, 100, true}, {2, "Right", 1920, 0, 100, 100, false}};
  list.current = 1;
  deliver(ControlMessage::displays(list));
  bool everShown = false;
  QObject::connect(session.get(), &PlimSession::changed, [&] { everShown = everShown || card; });
  struct Case {
    int first, second, key;
    double pause;  // between the modifiers and the key
  } cases[] = {
      {224, 226, 22, 0.05},  // Ctrl+Alt+S
      {226, 224, 26, 0.3},   // Alt, then Ctrl, then W
      {228, 230, 20, 0.9},   // the right-hand ones, Q after a long pause
      {224, 226, 9, 0.5},    // F
      {224, 226, 23, 0.1},   // T, a chord for the host
  };
  for (const auto& c : cases) {
    session->input().key(c.first, true);
    session->input().key(c.second, true);
    clock->advance(c.pause);
    session->input().key(c.key, true);
    clock->advance(1.5);  // still held after the key
    session->input().key(c.key, false);
    session->input().key(c.second, false);
    session->input().key(c.first, false);
    clock->advance(1.5);
    EXPECT_FALSE(everShown) << c.key;
    EXPECT_FALSE(session->displays().switcherOpen()) << c.key;
  }
  // Ctrl+Alt let go before the hold: nothing either.
  session->input().key(224, true);
  session->input().key(226, true);
  clock->advance(0.5);
  session->input().key(226, false);
  clock->advance(1.5);
  EXPECT_FALSE(everShown);
  session->input().key(226, true);  // Alt again, with Ctrl still held: a hold of its own
  clock->advance(0.5);
  EXPECT_FALSE(session->displays().switcherOpen());
  session->input().key(79, true);  // Right: open at once, on the next display
  EXPECT_TRUE(session->displays().switcherOpen());
  EXPECT_EQ(session->displays().switcherPick(), 2u);
  EXPECT_TRUE(card);
  session->input().key(79, false);
  session->input().key(224, false);
  EXPECT_EQ(sentOf(Kind::selectDisplay), std::vector{ControlMessage::selectDisplay(2)});
  session->input().key(226, false);
}

TEST_F(SessionFixture, PcKeysReachAWindowsHostAsThemselves) {
  // This client's keyboard has Alt and the Windows key: no stand-in taps or holds.
  vzclient::PlimOptions o;
  o.keyMapping = KeyMapping::shortcuts;
  make(o);
  LogLines log;
  session->start();
  welcomeWith({"hostKeys"}, "windows");
  auto usages = [&] {
    std::vector<std::pair<std::int64_t, bool>> out;
    for (auto& m : sentOf(Kind::key)) out.emplace_back(m.as<KeyEvent>().usage, m.as<KeyEvent>().down);
    return out;
  };
  session->input().key(226, true);
  clock->advance(0.45);
  session->input().key(226, false);
  session->input().key(227, true);
  session->input().key(227, false);
  EXPECT_EQ(usages(),
            (std::vector<std::pair<std::int64_t, bool>>{{226, true}, {226, false}, {227, true}, {227, false}}));
  EXPECT_FALSE(log.has("keys: Alt"));
  session->input().sendCtrlAltDel();
  EXPECT_EQ(sentOf(Kind::key).size(), 10u);
}

// A key mapping is a Mac host's matter: to another host the words say the keys go as they are.
TEST_F(SessionFixture, KeyMappingWordsAreTrueForTheHost) {
  struct Row {
    std::string platform, notice, statsEnd;
  };
  for (const Row& row : {Row{"macos", "Keys: Ctrl ⌃, Alt ⌥, Super ⌘.", "keys translated here, literal"},
                         Row{"linux", "Keys reach this host as they are.", "keys translated here"}}) {
    SCOPED_TRACE(row.platform);
    link = std::make_shared<FakeLinkSession>("Studio");
    make();
    session->start();
    welcomeWith({"hostKeys"}, row.platform);
    session->setKeyMapping(KeyMapping::literal);
    EXPECT_EQ(session->core().notice(), row.notice);
    clock->advance(1.0);
    EXPECT_TRUE(session->ticker().statsText().ends_with(row.statsEnd)) << session->ticker().statsText();
  }
}

TEST_F(SessionFixture, SwipeKeysSwapExactlyWhenTheTranslatorDoes) {
  // Both exchange Control and the Windows key for the same hosts, or a swipe and a
  // typed shortcut would reach one host with different keys.
  struct Row {
    std::optional<std::string> platform;
    std::vector<std::string> features;
  };
  for (const Row& row : std::vector<Row>{{"windows", {}},
                                         {"windows", {"hostKeys"}},
                                         {"linux", {}},
                                         {"macos", {}},
                                         {std::nullopt, {}}}) {
    SCOPED_TRACE(row.platform.value_or("none") + (row.features.empty() ? "" : " hostKeys"));
    link = std::make_shared<zuzoze::FakeLinkSession>("Studio");
    make();
    session->start();
    welcomeWith(row.features, row.platform);
    bool swaps = session->input().keys().hostSwaps();
    EXPECT_EQ(swaps, zuzoze::KeyTranslator(zuzoze::clientIsAppleHere, row.platform,
                                           !row.features.empty(), zuzoze::KeyMapping::shortcuts)
                         .hostSwaps());
    if (row.platform != "windows") continue;
    session->input().swipe(SwipeAction::taskView());
    auto keys = sentOf(Kind::key);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front().as<KeyEvent>().usage, swaps ? 224 : 227);  // Left Control or Left GUI
  }
}

TEST_F(SessionFixture, PointerAndWheel) {
  make();
  session->start();
  welcomeWith({"mouse"});
  session->input().mouseMoved(0.4, 0);
  session->input().mouseMoved(0.4, 0);
  EXPECT_TRUE(datagrams().empty());
  session->input().mouseMoved(0.4, 0);
  session->input().mouseMoved(40000, -40000);
  session->input().wheel(0, 1);
  auto d = datagrams();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(std::get<datagram::MouseMotion>(d[0].message), (datagram::MouseMotion{1, 0}));
  EXPECT_EQ(std::get<datagram::MouseMotion>(d[1].message), (datagram::MouseMotion{32767, -32768}));
  EXPECT_EQ(std::get<datagram::Wheel>(d[2].message), (datagram::Wheel{0, 120}));
  EXPECT_EQ(d[2].sequence, 2);

  session->input().button(MouseButton::left, false, 1);  // no press: nothing
  session->input().button(MouseButton::left, true, 0);
  session->input().button(MouseButton::left, true, 1);  // already held
  auto buttons = sentOf(Kind::mouseButton);
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].as<MouseButtonEvent>().clickCount, 1);
  session->input().releaseAll();
  EXPECT_FALSE(sentOf(Kind::mouseButton).back().as<MouseButtonEvent>().down);

  // Hosts without "mouse": float datagrams at every call, wheel steps of 80 (Windows) or 40.
  for (auto [platform, factor] : {std::pair{"windows", 80.0f}, std::pair{"macos", 40.0f}}) {
    link = std::make_shared<FakeLinkSession>();
    make();
    session->start();
    welcomeWith({}, platform);
    session->input().mouseMoved(0, 0);
    session->input().wheel(0, 1);
    session->input().button(MouseButton::back, true, 1);
    auto g = datagrams();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(std::get<datagram::PointerRelative>(g[0].message), (datagram::PointerRelative{0, 0}));
    EXPECT_EQ(std::get<datagram::Scroll>(g[1].message).dy, factor);
    EXPECT_TRUE(sentOf(Kind::mouseButton).empty());
  }
}

TEST_F(SessionFixture, PreviewWidthsPerUser) {
  make();
  session->start();
  welcomeWith({"displays"});
  auto previews = [&] { return sentOf(Kind::displayPreviews); };
  session->displays().setPreviews(320, "navigator");
  session->displays().setPreviews(640, "stowed");
  session->displays().setPreviews(std::nullopt, "stowed");
  session->displays().setPreviews(std::nullopt, "navigator");
  session->displays().setPreviews(2000, "switcher");
  session->displays().setPreviews(10, "switcher");
  std::vector<DisplayPreviewRequest> got;
  for (auto& m : previews()) got.push_back(m.as<DisplayPreviewRequest>());
  ASSERT_EQ(got.size(), 7u);  // the first is the welcome's "off"
  EXPECT_EQ(got[1].maxWidth, 320);
  EXPECT_EQ(got[2].maxWidth, 640);
  EXPECT_EQ(got[3].maxWidth, 320);
  EXPECT_FALSE(got[4].enabled);
  EXPECT_EQ(got[5].maxWidth, 640);
  EXPECT_EQ(got[6].maxWidth, 64);
}

TEST_F(SessionFixture, PutAwayPausesVideoAndTurnsTheMicrophoneOffAfterItStopped) {
  make();
  session->start();
  welcomeWith({"audio", "mic"});
  session->sound().setMic(true);
  EXPECT_TRUE(session->sound().micOn());
  EXPECT_EQ(sentOf(Kind::mic), std::vector{ControlMessage::mic(true)});
  session->input().button(MouseButton::right, true, 1);
  auto from = sent().size();
  session->setStowed(true);
  session->applyStowed();
  auto s = sentSince(from);
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s[0].kind(), Kind::mouseButton);  // held input let go
  EXPECT_EQ(s[1], ControlMessage::videoPaused(true));
  EXPECT_EQ(s[2], ControlMessage::audio(false));
  EXPECT_EQ(s[3], ControlMessage::mic(false));
  EXPECT_FALSE(session->sound().soundOn());
  session->setStowed(false);
  session->applyStowed();
  EXPECT_EQ(sentOf(Kind::videoPaused).back(), ControlMessage::videoPaused(false));
  EXPECT_EQ(sentOf(Kind::mic).back(), ControlMessage::mic(true));
}

TEST_F(SessionFixture, ClipboardBothWaysWithoutEcho) {
  make();
  LogLines log;
  session->start();
  welcomeWith({"clipboard"});
  deliver(ControlMessage::clipboard({"from host"}));
  EXPECT_EQ(clipboard->text_, "from host");
  EXPECT_TRUE(log.has("clipboard: took 9 character(s) from the host"));
  clock->advance(0.25);
  EXPECT_TRUE(sentOf(Kind::clipboard).empty());  // not offered back

  clipboard->setText("from here");
  clock->advance(0.25);
  EXPECT_EQ(sentOf(Kind::clipboard), std::vector{ControlMessage::clipboard({"from here"})});
  clipboard->types_ = {"x-kde-passwordManagerHint"};
  clipboard->setText("secret");
  clock->advance(0.25);
  EXPECT_EQ(sentOf(Kind::clipboard).size(), 1u);
}

TEST_F(SessionFixture, ClipboardIsOfferedOnlyWhileTheApplicationIsActive) {
  make();
  session->start();
  welcomeWith({"clipboard"});
  active = false;
  clipboard->setText("copied in another program");
  clock->advance(0.25);
  clock->advance(0.25);
  EXPECT_TRUE(sentOf(Kind::clipboard).empty());
  active = true;  // the user comes back: the copy made meanwhile goes at the next tick
  clock->advance(0.25);
  EXPECT_EQ(sentOf(Kind::clipboard), std::vector{ControlMessage::clipboard({"copied in another program"})});
}

// The default activity rule: a shown window that is not active keeps the clipboard here; a
// client that shows no window (headless) works for the user who started it.
TEST(ClipboardWatch, TheUserWorksHereInAnActiveWindowOrWithNoWindowShown) {
  struct Row {
    bool active, shows, here;
  };
  for (auto r : {Row{true, true, true}, Row{false, true, false}, Row{false, false, true}, Row{true, false, true}})
    EXPECT_EQ(vzclient::SessionClipboard::userWorksHere(r.active, r.shows), r.here) << r.active << r.shows;
}

TEST_F(SessionFixture, PictureSettings) {
  make();
  LogLines log;
  session->start();
  welcomeWith({"quality", "frameRate"});
  session->setQuality({50000, 2.0}, true);
  EXPECT_EQ(sentOf(Kind::quality).back(), ControlMessage::quality({500000, std::nullopt}));
  EXPECT_TRUE(log.has("video: quality 0.5 Mbit/s asked for"));
  session->setQuality({std::nullopt, std::nullopt}, false);
  session->setQuality({std::nullopt, std::nullopt}, true);  // unchanged: nothing
  EXPECT_EQ(sentOf(Kind::quality).size(), 2u);

  session->setFrameRate(90);
  EXPECT_EQ(session->core().notice(), "90 frames a second, if the host's display shows that many.");
  session->setFrameRate(50);
  EXPECT_EQ(vzclient::PlimSettings::frameRate(), 60);
  session->setFrameRate(60);  // reads 60 already: nothing
  EXPECT_EQ(sentOf(Kind::frameRate).size(), 2u);

  session->setVirtualDisplay(true);  // the host lacks the feature: only the wish changes
  EXPECT_TRUE(session->displays().virtualDisplayWanted());
  EXPECT_TRUE(sentOf(Kind::virtualDisplay).empty());
}

TEST_F(SessionFixture, GamepadsAnnouncedAndSentOnlyWhenTheHostTakesThem) {
  hub->changes = {{true, 10, "Pad A"}, {true, 11, "Pad B"}};
  platform::GamepadReading r;
  r.a = true;
  r.rightShoulder = true;
  r.leftTrigger = 1;
  r.leftX = -1;
  hub->readings[10] = r;
  make();
  EXPECT_EQ(session->gamepads().connectedNames(), (std::vector<std::string>{"Pad A", "Pad B"}));
  session->start();
  clock->advance(0.2);
  EXPECT_TRUE(sentOf(Kind::gamepad).empty());
  welcomeWith({"gamepad"});
  auto g = sentOf(Kind::gamepad);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].as<GamepadChange>(), (GamepadChange{0, true, "Pad A"}));
  clock->advance(0.03);
  std::optional<GamepadState> padA;
  for (auto& d : datagrams())
    if (auto* p = std::get_if<datagram::Gamepad>(&d.message); p && p->id == 0) padA = p->state;
  ASSERT_TRUE(padA);
  EXPECT_EQ(padA->buttons, 0x1200);
  EXPECT_EQ(padA->leftTrigger, 255);
  EXPECT_EQ(padA->leftX, -32767);

  hub->changes = {{false, 11, {}}};
  clock->advance(0.1);
  EXPECT_EQ(sentOf(Kind::gamepad).back(), ControlMessage::gamepad({1, false, std::nullopt}));
  EXPECT_EQ(session->controllers(), std::vector<std::string>{"Pad A"});
}
