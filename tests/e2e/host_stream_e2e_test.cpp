// The host executable under Xvfb, streaming to a client process over the development link on
// loopback: hello, admission, welcome, display list, HEVC frames that ffprobe takes and that
// decode to the picture on the X display, statistics, keyframes on request, drops, input into
// the X server, bad input, and the polite end both ways.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

#include "kit/input/Datagram.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/e2e/HostLink.h"
#include "tests/support/Peers.h"
#include "tests/support/XClient.h"  // X11 last: its macros clash with kit names

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace host_stream_e2e_test {

using namespace std::chrono_literals;
using namespace zuzoze;
using vztest::HostProcess;
using vztest::hello;
using vztest::hex;
using vztest::json;
using vztest::LineProcess;
using vztest::probe;
using vztest::startsWith;
using vztest::waitControl;

namespace {

// The control messages a client received, decoded, in order.
std::vector<ControlMessage> controls(LineProcess& client) {
  std::vector<ControlMessage> out;
  for (const auto& l : client.lines())
    if (startsWith(l, "control ")) {
      auto body = l.substr(8);
      out.push_back(ControlMessage::decode(Bytes(body.begin(), body.end())));
    }
  return out;
}

// Frame lines: number, keyframe flag.
std::vector<std::pair<std::uint32_t, bool>> frames(LineProcess& client) {
  std::vector<std::pair<std::uint32_t, bool>> out;
  for (const auto& l : client.lines())
    if (startsWith(l, "frame ")) {
      std::istringstream in(l.substr(6));
      std::uint32_t n;
      int key;
      in >> n >> key;
      out.emplace_back(n, key == 1);
    }
  return out;
}

std::size_t decodedCount(LineProcess& c) {
  return c.count([](const std::string& l) { return startsWith(l, "decoded "); });
}

bool waitDecoded(LineProcess& c, std::size_t n, std::chrono::seconds limit) {
  return vztest::waitUntil([&] { return decodedCount(c) >= n; }, limit);
}

class HostStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vztest::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(x.ready());
  }
  vztest::XServer x{1280, 720};
};

TEST_F(HostStream, DisplayReachesTheClientDecodedAndEndsPolitelyBothWays) {
  vztest::XClient painter;
  ASSERT_TRUE(painter.ok());
  // A solid red rectangle on the black root window: the region the decoded picture must show.
  painter.window("red", "Red", 0xff0000, 200, 150, 400, 300);
  XFlush(painter.display());
  // A blinking corner away from the probes: a still screen would send one picture.
  vztest::Blinker moving(DefaultRootWindow(painter.display()), 1264, 0);

  HostProcess host(x.name(), {"--source", "display"});
  ASSERT_FALSE(host.link.empty()) << host->text();
  vztest::TempDir out;
  const auto hevc = (out.path() / "stream.hevc").string();
  auto c = vztest::testClient(host.link, "Laptop", {"--hevc", hevc});
  c->write("send " + hello("Laptop", {"displays", "mouse", "gamepad", "displays"}));

  auto welcome = waitControl(*c, ControlMessage::Kind::welcome, 15s);
  ASSERT_TRUE(welcome) << host->text();
  const auto& w = welcome->as<HostWelcome>();
  EXPECT_EQ(w.stream.codec, "hevc");
  EXPECT_EQ(w.stream.width, 1280);
  EXPECT_EQ(w.stream.height, 720);
  EXPECT_EQ(w.stream.source, "display");
  EXPECT_EQ(w.platform, "linux");
  EXPECT_EQ(w.features, (std::vector<std::string>{"displays", "mouse", "displays"}));
  auto displays = waitControl(*c, ControlMessage::Kind::displays, 5s);
  ASSERT_TRUE(displays);
  ASSERT_FALSE(displays->as<DisplayList>().displays.empty());
  EXPECT_EQ(displays->as<DisplayList>().current, displays->as<DisplayList>().displays.front().id);
  // The welcome comes first; the wake information (when this machine has an interface) and
  // the display list follow in that order.
  auto all = controls(*c);
  ASSERT_EQ(all.front().kind(), ControlMessage::Kind::welcome);
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].kind() == ControlMessage::Kind::wakeInfo) {
      EXPECT_EQ(i, 1u);
    }
  }

  ASSERT_TRUE(waitDecoded(*c, 20, 60s)) << c->text();
  auto f = frames(*c);
  ASSERT_FALSE(f.empty());
  EXPECT_TRUE(f.front().second) << "the first frame is a keyframe";

  // The picture shows the X display: red inside the window, black outside.
  std::array<double, 3> red;
  vztest::waitUntil([&] {
    red = probe(*c, 260, 200, 200, 150);
    return red[0] < 110 && red[2] > 200 && red[1] < 128;
  });
  EXPECT_LT(red[0], 110) << "Y of red";
  EXPECT_GT(red[2], 200) << "Cr of red";
  EXPECT_LT(red[1], 128) << "Cb of red";
  auto black = probe(*c, 900, 500, 200, 100);
  EXPECT_LT(black[0], 30);
  EXPECT_NEAR(black[1], 128, 6);

  // Statistics: one line a second on the host, and "stats" messages to the client.
  auto first = host->waitForText("stats: 1280x720 display", 5s);
  ASSERT_TRUE(first);
  std::size_t at = 0;
  host->waitForText("stats: 1280x720 display", 5s, 0, &at);
  EXPECT_TRUE(host->waitForText("stats: 1280x720 display", 5s, at + 1));
  EXPECT_TRUE(waitControl(*c, ControlMessage::Kind::stats, 5s));

  // A keyframe on request.
  const auto before = c->lines().size();
  c->write("send " + json(ControlMessage::requestKeyframe()));
  EXPECT_TRUE(host->waitForText("session: keyframe requested", 5s));
  EXPECT_TRUE(c->waitFor([](const std::string& l) { return startsWith(l, "frame ") && l.find(" 1 ") == l.find(' ', 6); },
                         5s, before))
      << "a keyframe after the request";

  // ffprobe takes the stream as the client received it.
  c->write("send " + json(ControlMessage::bye("the client closed the session")));
  EXPECT_TRUE(host->waitForText("session: client said bye (the client closed the session)", 5s));
  EXPECT_TRUE(c->waitForText("closed ", 5s));
  EXPECT_TRUE(host->waitForText("session: ended", 10s)) << host->text();
  if (vztest::haveProgram("ffprobe")) {
    auto probeText = vztest::run({"sh", "-c", "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                                "-of csv=p=0 " + hevc});
    EXPECT_EQ(probeText, "hevc,1280,720\n");
  }

  // A second client, then the host quits: the client hears "host quitting" first.
  auto c2 = vztest::testClient(host.link, "Tablet");
  c2->write("send " + hello("Tablet", {}));
  ASSERT_TRUE(waitControl(*c2, ControlMessage::Kind::welcome, 15s));
  host->signal(SIGINT);
  auto bye = waitControl(*c2, ControlMessage::Kind::bye, 10s);
  ASSERT_TRUE(bye) << host->text();
  EXPECT_EQ(bye->as<std::string>(), "host quitting");
  EXPECT_TRUE(c2->waitForText("closed ", 5s));
  EXPECT_EQ(host->wait(10s), 0);
}

TEST_F(HostStream, TestPatternDropsCutTheBitrateAndOweAKeyframe) {
  HostProcess host(x.name(), {"--source", "test-pattern", "--simulate-drops", "20", "--fps", "30"});
  ASSERT_FALSE(host.link.empty()) << host->text();
  auto c = vztest::testClient(host.link, "Phone");
  c->write("send " + hello("Phone", {"quality"}));
  auto welcome = waitControl(*c, ControlMessage::Kind::welcome, 15s);
  ASSERT_TRUE(welcome) << host->text();
  EXPECT_EQ(welcome->as<HostWelcome>().stream.source, "test-pattern");
  EXPECT_FALSE(waitControl(*c, ControlMessage::Kind::displays, 0ms)) << "no display list without the feature";
  ASSERT_TRUE(host->waitForText("keyframe requested, bitrate cut to", 60s)) << host->text();
  // Until a dropped frame's gap and the frames after it have come, as slowly as a busy machine
  // encodes them; every gap in the frame numbers is closed by a keyframe.
  std::vector<std::pair<std::uint32_t, bool>> f;
  auto gapsSeen = [&] {
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < f.size(); ++i) gaps += f[i].first != f[i - 1].first + 1;
    return gaps;
  };
  EXPECT_TRUE(vztest::waitUntil([&] { return (f = frames(*c)).size() >= 10 && gapsSeen() >= 2; }, 60s))
      << f.size() << " frame(s), " << gapsSeen() << " gap(s)";
  for (std::size_t i = 1; i < f.size(); ++i)
    EXPECT_TRUE(f[i].first == f[i - 1].first + 1 || f[i].second) << "frame " << f[i].first << " after a gap";
  EXPECT_TRUE(waitDecoded(*c, 10, 30s));
  EXPECT_EQ(c->count([](const std::string& l) { return startsWith(l, "undecodable"); }), 0u);
}

TEST_F(HostStream, ClientInputArrivesInTheXServer) {
  vztest::XClient xc;
  ASSERT_TRUE(xc.ok());
  Display* d = xc.display();
  Window target = xc.window("target", "Target", 0x336699, 0, 0, 1280, 720);
  XSelectInput(d, target, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
  XSetInputFocus(d, target, RevertToParent, CurrentTime);
  XSync(d, False);

  HostProcess host(x.name(), {"--source", "display"});
  ASSERT_FALSE(host.link.empty()) << host->text();
  auto c = vztest::testClient(host.link, "Desk", {"--quiet-frames"});
  c->write("send " + hello("Desk", {"mouse", "displays", "clipboard"}));
  auto welcome = waitControl(*c, ControlMessage::Kind::welcome, 15s);
  ASSERT_TRUE(welcome) << host->text();
  ASSERT_EQ(welcome->as<HostWelcome>().inputMode, "inject") << host->text();

  // Absolute pointer to the middle, a left click, "a" typed, a wheel notch down.
  DatagramSequencer seq;
  c->write("datagram " + hex(seq.make(datagram::PointerAbsolute{NormalizedPoint::fromFractions(0.5, 0.25)}).encoded()));
  // The click goes on the control stream, which may overtake the datagram: it waits for the pointer.
  auto pointer = [&] {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return std::pair{rx, ry};
  };
  EXPECT_TRUE(vztest::waitUntil([&] {
    const auto [x, y] = pointer();
    return std::abs(x - 640) <= 2 && std::abs(y - 180) <= 2;
  })) << host->text();
  c->write("send " + json(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::left, true, 1, {}})));
  c->write("send " + json(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::left, false, 1, {}})));
  c->write("send " + json(ControlMessage::key(KeyEvent{4, true, {}})));
  c->write("send " + json(ControlMessage::key(KeyEvent{4, false, {}})));
  c->write("datagram " + hex(seq.make(datagram::Wheel{0, -120}).encoded()));

  bool leftDown = false, keyA = false, wheel = false;
  const KeyCode a = XKeysymToKeycode(d, XStringToKeysym("a"));
  vztest::waitUntil([&] {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ButtonPress && e.xbutton.button == Button1) leftDown = true;
      if (e.type == ButtonPress && (e.xbutton.button == Button4 || e.xbutton.button == Button5)) wheel = true;
      if (e.type == KeyPress && e.xkey.keycode == a) keyA = true;
    }
    return leftDown && keyA && wheel;
  });
  EXPECT_TRUE(leftDown);
  EXPECT_TRUE(keyA);
  EXPECT_TRUE(wheel);
  const auto [rx, ry] = pointer();
  EXPECT_NEAR(rx, 640, 2);
  EXPECT_NEAR(ry, 180, 2);

  // Clipboard text both ways: the client's text lands in the X clipboard, and a later copy on
  // the host reaches the client.
  if (!vztest::haveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
  c->write("send " + json(ControlMessage::clipboard(ClipboardContent{"from the client ✓"})));
  std::string pasted;
  vztest::waitUntil([&] {
    pasted = vztest::run({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", x.name()}});
    return pasted == "from the client ✓";
  });
  EXPECT_EQ(pasted, "from the client ✓");
  vztest::run({"sh", "-c", "printf 'copied on the host' | xclip -selection clipboard -i"}, {{"DISPLAY", x.name()}});
  auto copied = waitControl(*c, ControlMessage::Kind::clipboard, 5s);
  ASSERT_TRUE(copied) << host->text();
  EXPECT_EQ(copied->as<ClipboardContent>().text, "copied on the host");
}

TEST_F(HostStream, BadInputIsLoggedOrIgnoredAndTheSessionGoesOn) {
  HostProcess host(x.name(), {"--source", "test-pattern"});
  ASSERT_FALSE(host.link.empty()) << host->text();
  auto c = vztest::testClient(host.link, "Fuzzy", {"--quiet-frames"});
  c->write("send " + hello("Fuzzy", {"displays", "mouse", "region", "quality", "frameRate", "pen"}, 800, 600));
  ASSERT_TRUE(waitControl(*c, ControlMessage::Kind::welcome, 15s)) << host->text();
  c->write("send {not json");
  c->write("send {\"t\":\"teleport\",\"b\":{}}");
  c->write("send {\"t\":\"gamepad\",\"b\":{\"id\":0,\"connected\":true}}");
  c->write("send {\"t\":\"frameRate\",\"b\":{\"fps\":100000}}");
  c->write("send {\"t\":\"region\",\"b\":{\"x\":-5,\"y\":9,\"width\":0,\"height\":1e300}}");
  c->write("send {\"t\":\"quality\",\"b\":{\"bitrate\":-1,\"scale\":-3}}");
  c->write("send {\"t\":\"selectDisplay\",\"b\":{\"id\":4000000000}}");
  for (const char* d : {"", "00", "ff", "01ffff", "0900", "020001ffffffff", "11000102030405060708", "05"})
    c->write(std::string("datagram ") + d);
  c->write("send " + json(ControlMessage::ping(ClockPing{7, 1234})));
  auto pong = waitControl(*c, ControlMessage::Kind::pong, 10s);
  ASSERT_TRUE(pong) << host->text();
  EXPECT_EQ(pong->as<ClockPong>().id, 7u);
  EXPECT_TRUE(host->waitForText("session: bad control message: ", 1s));
  EXPECT_TRUE(host->waitForText("session: unexpected gamepad from client", 1s));
  EXPECT_TRUE(host->waitForText("session: frame rate 120 fps", 5s));
  EXPECT_TRUE(host->waitForText("session: display 4000000000 is not there", 5s));
  // Still streaming after all of it.
  const auto before = decodedCount(*c);
  EXPECT_TRUE(waitDecoded(*c, before + 10, 60s));
  EXPECT_TRUE(host->wait(0ms) == std::nullopt) << "the host is still running";
}

TEST_F(HostStream, ABindNameThatDoesNotResolveFailsTheLinkAndTheHostLives) {
  vztest::TempDir home;
  LineProcess host({VZ_VUZORUD, "--source", "test-pattern", "--tcp-listen", "nosuchname:47800"},
                   vztest::appEnvironment(x.name(), home.path()));
  EXPECT_TRUE(host.waitForText("link: failed to start: ", 30s)) << host.text();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(host.wait(0ms), std::nullopt) << "the host ended:\n" << host.text();
}

TEST_F(HostStream, SecondMainSessionReplacesTheFirst) {
  HostProcess host(x.name(), {"--source", "test-pattern"});
  ASSERT_FALSE(host.link.empty()) << host->text();
  auto first = vztest::testClient(host.link, "First", {"--quiet-frames"});
  first->write("send " + hello("First", {}));
  ASSERT_TRUE(waitControl(*first, ControlMessage::Kind::welcome, 15s));
  auto second = vztest::testClient(host.link, "Second", {"--quiet-frames"});
  second->write("send " + hello("Second", {}));
  ASSERT_TRUE(waitControl(*second, ControlMessage::Kind::welcome, 15s));
  auto bye = waitControl(*first, ControlMessage::Kind::bye, 5s);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->as<std::string>(), "another device connected");
  EXPECT_TRUE(host->waitForText("session: replacing First with Second", 1s));
  // An extra display over the development link is never admitted.
  auto extra = vztest::testClient(host.link, "Second", {"--quiet-frames"});
  extra->write("send " + hello("Second", {}, 1280, 720, 1));
  auto refused = waitControl(*extra, ControlMessage::Kind::bye, 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->as<std::string>(), "no session of this device to add a display to");
}

TEST_F(HostStream, LosingTheXServerMidSessionEndsTheHostSayingWhy) {
  std::optional<vztest::XServer> own(std::in_place, 640, 480);
  ASSERT_TRUE(own->ready());
  HostProcess host(own->name(), {"--source", "display"});
  ASSERT_FALSE(host.link.empty()) << host->text();
  auto client = vztest::testClient(host.link, "Desk", {"--quiet-frames"});
  client->write("send " + hello("Desk", {}));
  ASSERT_TRUE(waitControl(*client, ControlMessage::Kind::welcome, 15s));
  own.reset();  // the display's server goes away while the host captures it
  EXPECT_TRUE(host->waitForText("X server connection lost; quitting", 15s)) << host->text();
  EXPECT_EQ(host->wait(10s), 1);  // ended, not crashed
}

}  // namespace

}  // namespace host_stream_e2e_test
