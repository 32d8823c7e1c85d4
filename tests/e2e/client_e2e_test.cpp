// The client role of the executable against the host role of another, over the
// development link on loopback, each on an X server of its own: the link text
// connects, the host's screen arrives decoded (the snapshot PNG shows it),
// scripted keys and the client's pointer reach the host's X server, clipboard
// text crosses both ways, "bye" ends politely, and a killed host is reported.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/client/session/PlimSession.h"
#include "kit/link/tcp/DevPairLink.h"
#include "kit/link/tcp/TCPClientLink.h"
#include "tests/e2e/HostLink.h"
#include "tests/support/Peers.h"
#include "tests/support/Wait.h"
#include "tests/support/XClient.h"  // X11 last: its macros clash with kit names

using namespace std::chrono_literals;
using vztest::LineProcess;

namespace {

struct Client {
  Client(const std::string& display, const std::string& link, std::vector<std::string> extra,
         std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv{VZ_VUZORUD, "--link", link, "--name", "Desk", "--state",
                                  (home.path() / "state").string(),
                                  // this process's own host role listens apart from the real one
                                  "--tcp-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto all = vztest::appEnvironment(display, home.path());
    all.insert(all.end(), env.begin(), env.end());
    process = std::make_unique<LineProcess>(argv, all);
  }
  vztest::TempDir home;
  std::unique_ptr<LineProcess> process;
};

std::string clipboardOf(const std::string& display) {
  return vztest::run({"xclip", "-o", "-selection", "clipboard"}, {{"DISPLAY", display}});
}

void setClipboard(const std::string& display, const std::string& text, vztest::TempDir& dir) {
  auto file = dir / "clip.txt";
  std::ofstream(file) << text;
  // xclip stays to serve the selection; it leaves when another owner takes it.
  static std::vector<std::unique_ptr<vztest::Process>> owners;
  owners.push_back(std::make_unique<vztest::Process>(
      std::vector<std::string>{"xclip", "-selection", "clipboard", "-i", file.string()},
      std::map<std::string, std::string>{{"DISPLAY", display}}));
}

class ClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vztest::haveProgram("Xvfb") || !vztest::haveProgram("xclip")) GTEST_SKIP() << "Xvfb or xclip missing";
    ASSERT_TRUE(hostX.ready());
  }
  // A client session in this process over the development link to `host`, started.
  std::shared_ptr<vzclient::PlimSession> sessionWith(const vztest::HostProcess& host) {
    static int argc = 1;
    static char name[] = "e2e";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    auto dev = zuzoze::DevPairLink::parse(host.link);
    if (!dev) return nullptr;
    vzclient::PlimHost h;
    h.saved = zuzoze::TCPClientLink::savedHost(*dev);
    auto link = clientLink.connect(h.saved).get();
    vzclient::PlimServices services;
    services.holdsWakeLock = false;
    auto session = vzclient::PlimSession::make(h, link, zuzoze::Viewport{1280, 720, 1, "window"}, {}, false,
                                               std::nullopt, services);
    session->start();
    return session;
  }
  template <class F>
  static bool pump(F ok, std::chrono::milliseconds limit) {
    return vztest::waitUntil(ok, limit, [] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(5ms);
    });
  }
  vztest::XServer hostX{1280, 720};
  zuzoze::TCPClientLink clientLink{"Desk", {8'000'000, 1.0, 10.0}};
};

}  // namespace

TEST_F(ClientE2E, ConnectsDecodesTypesSharesTheClipboardAndSaysBye) {
  vztest::XClient painter;
  ASSERT_TRUE(painter.ok());
  const Window target = painter.focusedTarget(0x336699, 1280, 720);
  vztest::Blinker moving(target, 1264, 0);  // a still screen would send one picture

  vztest::XServer clientX{640, 480};  // the client's own screen and clipboard
  ASSERT_TRUE(clientX.ready());
  vztest::HostProcess host(hostX.name(), {"--source", "display"});
  ASSERT_FALSE(host.link.empty()) << host.process->text();
  vztest::TempDir scratch;
  auto png = (scratch / "frame.png").string();
  Client client(clientX.name(), host.link,
                {"--snapshot-frame", png, "--press-after", "2", "--press", "0x04", "--exit-after", "20"});
  auto& c = *client.process;

  ASSERT_TRUE(c.waitForText("session: welcome from ", 15s)) << c.text() << host.process->text();
  EXPECT_TRUE(c.waitForText("screen: session", 1s));

  // The 30th decoded picture, written as a PNG: the host's blue window fills it.
  ASSERT_TRUE(c.waitForText("snapshot: picture 30", 15s)) << c.text();
  QImage shot(QString::fromStdString(png));
  ASSERT_FALSE(shot.isNull());
  EXPECT_NEAR(double(shot.width()) / shot.height(), 1280.0 / 720, 0.02);
  for (auto [fx, fy] : {std::pair{0.1, 0.1}, std::pair{0.5, 0.5}, std::pair{0.9, 0.9}}) {
    int x = int(fx * shot.width()), y = int(fy * shot.height());
    QColor p = shot.pixelColor(x, y);
    EXPECT_NEAR(p.red(), 0x33, 8) << x << "," << y;
    EXPECT_NEAR(p.green(), 0x66, 8);
    EXPECT_NEAR(p.blue(), 0x99, 8);
  }

  // The scripted "a" reaches the focused window on the host's screen.
  EXPECT_TRUE(painter.keyPressArrives("a", 10s)) << c.text();

  // Clipboard text both ways.
  setClipboard(hostX.name(), "from the host", scratch);
  EXPECT_TRUE(c.waitForText("clipboard: took 13 character(s) from the host", 10s)) << c.text() << host.process->text();
  EXPECT_TRUE(vztest::waitUntil([&] { return clipboardOf(clientX.name()) == "from the host"; }, 5s));
  setClipboard(clientX.name(), "from the client", scratch);
  EXPECT_TRUE(c.waitForText("clipboard: sent 15 character(s) to the host", 10s)) << c.text();
  EXPECT_TRUE(vztest::waitUntil([&] { return clipboardOf(hostX.name()) == "from the client"; }, 5s));

  // Statistics reach the host; the client leaves politely at the set time.
  ASSERT_TRUE(c.waitForText("exit-after 20.0s reached; quitting", 30s)) << c.text();
  EXPECT_EQ(c.wait(6s), 0);
  // The host ends the session on the client's close; it logs the "bye" that came first when it
  // handles it before the close (under load it may not: the host's race, not the client's).
  EXPECT_TRUE(host.process->waitFor(
      [](const std::string& l) {
        return l.find("client said bye (the client closed the session)") != std::string::npos ||
               l.find("closed by Desk") != std::string::npos;
      },
      5s))
      << host.process->text();
}

TEST_F(ClientE2E, PointerArrivesStatisticsShowAndAKilledHostIsReported) {
  vztest::XClient xc;
  ASSERT_TRUE(xc.ok());
  Display* d = xc.display();
  Window target = xc.window("target", "Target", 0x202020, 0, 0, 1280, 720);
  XSelectInput(d, target, ButtonPressMask);
  XSync(d, False);
  vztest::Blinker moving(target, 1264, 0);  // frames keep arriving, so the client counts them
  vztest::HostProcess host(hostX.name(), {"--source", "display"});
  ASSERT_FALSE(host.link.empty()) << host.process->text();

  // The client session in this process, over the real link to the host process.
  auto session = sessionWith(host);
  ASSERT_TRUE(session);
  std::optional<std::pair<std::string, std::string>> ended;
  session->onEnded = [&](const std::string& m, const std::string& r) { ended = {m, r}; };
  ASSERT_TRUE(pump([&] { return session->core().welcome().has_value(); }, 15s)) << host.process->text();

  // Relative motion, a click and a wheel notch.
  session->input().mouseMoved(300, 200);
  bool clicked = false, wheeled = false;
  pump([&] {
    session->input().button(zuzoze::MouseButton::left, true, 1);
    session->input().button(zuzoze::MouseButton::left, false, 1);
    session->input().wheel(0, -1);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ButtonPress && e.xbutton.button == Button1) clicked = true;
      if (e.type == ButtonPress && (e.xbutton.button == Button4 || e.xbutton.button == Button5)) wheeled = true;
    }
    return clicked && wheeled;
  }, 10s);
  EXPECT_TRUE(clicked);
  EXPECT_TRUE(wheeled);

  // The statistics of the last second: frames arriving over the development link.
  ASSERT_TRUE(pump([&] { return session->ticker().statsText().find("dev TCP") != std::string::npos; }, 5s));
  EXPECT_NE(session->ticker().statsText().find(" @"), std::string::npos) << session->ticker().statsText();
  ASSERT_TRUE(pump([&] { return session->ticker().arriving() && session->ticker().arriving()->fps > 0; }, 5s))
      << session->ticker().statsText();

  // The host goes away without a word: the session reports it; only a time-out would reconnect.
  host.process->signal(SIGKILL);
  ASSERT_TRUE(pump([&] { return ended.has_value(); }, 10s));
  EXPECT_NE(ended->second, "timed_out");
  EXPECT_EQ(ended->first, "Disconnected: " + ended->second);
}

// A host that stops answering while its link stays up (its process stopped) is marked as a
// connection problem long before the link would give up, and the mark goes once it goes on.
TEST_F(ClientE2E, AHostThatStopsAnsweringIsMarkedUntilItGoesOn) {
  vztest::XClient xc;
  ASSERT_TRUE(xc.ok());
  Window target = xc.window("target", "Target", 0x202020, 0, 0, 1280, 720);
  vztest::Blinker moving(target, 1264, 0);
  vztest::HostProcess host(hostX.name(), {"--source", "display"});
  ASSERT_FALSE(host.link.empty()) << host.process->text();
  auto session = sessionWith(host);
  ASSERT_TRUE(session);
  ASSERT_TRUE(pump([&] { return session->picture().videoSize().first > 0; }, 15s)) << host.process->text();
  EXPECT_FALSE(session->ticker().connectionProblem());

  host.process->signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  const bool marked = pump([&] { return session->ticker().connectionProblem(); }, 10s);
  const auto after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  host.process->signal(SIGCONT);
  ASSERT_TRUE(marked);
  RecordProperty("markedAfterSeconds", std::to_string(after));
  EXPECT_FALSE(session->core().ended());
  EXPECT_TRUE(pump([&] { return !session->ticker().connectionProblem(); }, 10s));
  EXPECT_FALSE(session->core().ended());
}

TEST_F(ClientE2E, TheHostsTestTonePlaysOutOfTheClientsSpeakers) {
  vztest::PulseServer pulse;
  if (!pulse.ready() || !vztest::haveProgram("parec")) GTEST_SKIP() << "PulseAudio is not installed";
  vztest::HostProcess host(hostX.name(), {"--source", "display", "--test-sound"});
  ASSERT_FALSE(host.link.empty()) << host.process->text();
  Client client(hostX.name(), host.link, {"--exit-after", "30"}, {{"PULSE_SERVER", pulse.server()}});
  ASSERT_TRUE(client.process->waitForText("sound: playing, microphone off", 15s)) << client.process->text();

  // What the client plays into the null sink, recorded from its monitor for three seconds.
  vztest::TempDir dir;
  auto raw = (dir / "out.raw").string();
  {
    vztest::Process rec({"parec", "--latency-msec=20", "-d", "vsink.monitor", "--raw", "--rate=48000",
                         "--channels=1", "--format=s16le", "--file-format=raw", raw},
                        {{"PULSE_SERVER", pulse.server()}});
    std::this_thread::sleep_for(3s);
    kill(rec.pid(), SIGINT);
    rec.wait(2s);
  }
  std::vector<std::int16_t> pcm;
  {
    std::ifstream again(raw, std::ios::binary);
    std::int16_t v;
    while (again.read(reinterpret_cast<char*>(&v), 2)) pcm.push_back(v);
  }
  ASSERT_GT(pcm.size(), 36000u) << client.process->text();
  // The loud half-seconds: a 440 Hz tone crosses zero about 880 times a second.
  int peak = 0;
  std::size_t loud = 0, crossings = 0;
  for (std::size_t i = 1; i < pcm.size(); ++i) {
    peak = std::max(peak, std::abs(int(pcm[i])));
    if (std::abs(int(pcm[i])) > 1000) ++loud;
    if ((pcm[i - 1] < 0) != (pcm[i] < 0) && std::abs(int(pcm[i]) - int(pcm[i - 1])) > 200) ++crossings;
  }
  EXPECT_GT(peak, 3000);
  EXPECT_LT(peak, 9000);
  EXPECT_GT(loud, pcm.size() / 8);
  double seconds = double(pcm.size()) / 48000;
  EXPECT_NEAR(crossings / seconds, 880.0 / 2, 250) << "crossings " << crossings << " in " << seconds << " s";
}
