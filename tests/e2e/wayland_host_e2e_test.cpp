// The host on a Wayland desktop: a headless compositor with PipeWire and the desktop portals
// (tests/e2e/wayland/desktop.sh), the sharing dialog answered through the accessibility tree as a
// user would (approve.py). The host captures through the portal's ScreenCast and PipeWire and
// injects through its RemoteDesktop session; a test client over the development link sees a
// window of known colour at its place, types into a terminal, clicks and scrolls in an event
// viewer, shares the clipboard both ways, and a still screen sends nothing after its first pictures.
// A refused dialog is the permission state; one approval serves session after session, and the
// capture comes back after the portal went away and the user approved again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "kit/input/Datagram.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/e2e/HostLink.h"
#include "tests/e2e/wayland/WaylandDesktop.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/Peers.h"

using namespace std::chrono_literals;
using namespace zuzoze;
using vztest::Box;
using vztest::Env;
using vztest::LineProcess;
using vztest::Remote;
using vztest::WaylandDesktop;

namespace {

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

std::size_t frameCount(LineProcess& c) {
  return c.count([](const std::string& l) { return startsWith(l, "frame "); });
}

// Where the event viewer's checkerboard shows: both of its greys, exactly.
Box checkerboard(const std::string& shot, int width, int height) {
  std::ifstream in(shot, std::ios::binary);
  std::string px((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Box b;
  if (px.size() != std::size_t(width) * height * 3) return b;
  auto grey = [&](int x, int y, unsigned char v) {
    const char* p = px.data() + (std::size_t(y) * width + x) * 3;
    return p[0] == char(v) && p[1] == char(v) && p[2] == char(v);
  };
  for (int y = 0; y + 1 < height; y += 2)
    for (int x = 0; x + 8 < width; x += 2)
      if ((grey(x, y, 0x66) || grey(x, y, 0xee)) && (grey(x + 8, y, 0x66) || grey(x + 8, y, 0xee)) &&
          !grey(x, y, 0xee) != !grey(x + 8, y, 0xee))
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x + 8), b.y1 = std::max(b.y1, y);
  return b;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first control message of a kind from line `from` on whose body passes `wanted`.
template <class Body>
std::optional<Body> waitControlWhere(LineProcess& c, ControlMessage::Kind kind, const std::function<bool(const Body&)>& wanted,
                                     std::size_t from, std::size_t* at = nullptr) {
  const auto tag = "\"t\":\"" + std::string(ControlMessage::typeName(kind)) + "\"";
  std::optional<Body> found;
  c.waitFor(
      [&](const std::string& l) {
        if (!startsWith(l, "control ") || l.find(tag) == std::string::npos) return false;
        const auto body = l.substr(8);
        const auto m = ControlMessage::decode(Bytes(body.begin(), body.end()));
        if (!wanted(m.as<Body>())) return false;
        found = m.as<Body>();
        return true;
      },
      30s, from, at);
  return found;
}

// One desktop for a fixture's tests (headless mutter, or GNOME Shell with `Shell`): a red terminal
// that writes what is typed into a file, and an event viewer that logs the pointer.
template <bool Shell>
class WaylandHostOn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto program :
         {"foot", "wev", "stdbuf", "/usr/libexec/xdg-desktop-portal-gnome", Shell ? "gnome-shell" : "mutter"})
      if (!vztest::haveProgram(program) && !std::filesystem::exists(program)) {
        skip_ = std::string(program) + " is not installed";
        return;
      }
    Env env{{"PORTAL", "1"}};
    if (Shell) env.push_back({"SHELL_KIND", "gnome-shell"});
    desktop_ = new WaylandDesktop(env);
    if (!desktop_->ready()) {
      skip_ = desktop_->why();
      return;
    }
    // The seat has its keyboard and pointer before the applications start: they bind them once.
    remote_ = new Remote(desktop_->env());
    if (!remote_->ready() || (*remote_)("rel 1 0") != "moved") {
      skip_ = "the compositor's remote desktop did not start";
      return;
    }
    if (Shell) (*remote_)("keys 1");  // the shell starts in its overview: Escape leaves it
    typed_ = desktop_->dir() / "typed.txt";
    terminal_ = new LineProcess({"foot", "-o", "colors.background=cc0000", "sh", "-c", "cat > " + typed_.string()},
                                desktop_->env());
    viewer_ = new LineProcess({"stdbuf", "-oL", "wev"}, desktop_->env());
    findWindows();
  }
  // Both windows where the compositor placed them, as its own screencast shows them.
  static bool findWindows() {
    const auto shot = (desktop_->dir() / "shot.rgb").string();
    return vztest::waitUntil(
        [&] {
          if (!startsWith((*remote_)("shot " + shot), "shot ")) return false;
          red_ = vztest::boxOf(shot, remote_->width, remote_->height, {0xcc, 0, 0});
          viewerBox_ = checkerboard(shot, remote_->width, remote_->height);
          return red_.width() > 100 && viewerBox_.width() > 100;
        },
        20s);
  }
  // Turns the monitor (0 upright, 1 a quarter turn); the user's remote follows it.
  static bool rotate(int transform) {
    const auto answer = (*remote_)("rotate " + std::to_string(transform), 30s);
    return std::sscanf(answer.c_str(), "rotated %d %d", &remote_->width, &remote_->height) == 2;
  }
  static void TearDownTestSuite() {
    delete remote_;
    delete viewer_;
    delete terminal_;
    delete desktop_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_GT(red_.width(), 100) << "the terminal's window was not seen";
    ASSERT_GT(viewerBox_.width(), 100) << "the event viewer's window was not seen";
  }

  // The host on the desktop, capturing the display; its home and state are its own.
  std::unique_ptr<LineProcess> host(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{VZ_VUZORUD, "--tcp-listen", "127.0.0.1:0",
                                  "--source", "display",      "--desktop",
                                  "wayland",  "--state",      (home_.path() / "state").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Env env = desktop_->env();
    env.insert(env.end(), {{"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                           {"QT_QPA_PLATFORM", "offscreen"},
                           {"SDL_VIDEODRIVER", "dummy"},
                           {"SDL_AUDIODRIVER", "dummy"}});
    return std::make_unique<LineProcess>(argv, env);
  }
  std::unique_ptr<LineProcess> approver(bool refuse = false, int count = 1) {
    std::vector<std::string> argv{"/usr/bin/python3", vztest::waylandTools + "/approve.py", "--count",
                                  std::to_string(count)};
    if (refuse) argv.push_back("--refuse");
    return std::make_unique<LineProcess>(argv, desktop_->env());
  }
  static std::string link(LineProcess& host) {
    auto line = host.waitForText("link: listening at ", 30s);
    return line ? line->substr(line->find("vuzorud://")) : std::string();
  }
  // A test client that said hello for the whole desktop; its welcome.
  static std::optional<HostWelcome> hello(const std::string& url, std::unique_ptr<LineProcess>& client,
                                          std::vector<std::string> features = {"displays", "mouse"}) {
    client = vztest::testClient(url, "Desk");
    client->write("send " + vztest::hello("Desk", std::move(features), remote_->width, remote_->height));
    auto welcome = vztest::waitControl(*client, ControlMessage::Kind::welcome, 20s);
    if (!welcome) return std::nullopt;
    return welcome->as<HostWelcome>();
  }
  // A point of the desktop as the client's absolute pointer datagram.
  static std::string pointAt(DatagramSequencer& seq, int x, int y) {
    return "datagram " + vztest::hex(seq.make(datagram::PointerAbsolute{NormalizedPoint::fromFractions(
                                                  x / double(remote_->width), y / double(remote_->height))})
                                         .encoded());
  }

  // A host that streams the desktop to a test client, its dialog answered once.
  struct Streaming {
    std::unique_ptr<LineProcess> answer, host, client;
  };
  void stream(Streaming& run) {
    run.answer = approver();
    run.host = host();
    const auto url = link(*run.host);
    ASSERT_FALSE(url.empty()) << run.host->text();
    ASSERT_TRUE(run.host->waitForText("permissions: the desktop shares 1 monitor(s) and takes remote input", 30s))
        << run.answer->text() << run.host->text();
    ASSERT_TRUE(hello(url, run.client)) << run.host->text();
    ASSERT_TRUE(run.client->waitForText("decoded ", 20s)) << run.host->text();
  }

  // The last line typed into the terminal is "ok", give or take the compositor's key repeat (a
  // loaded machine may take the key's release late).
  static bool typedOk() {
    const auto text = readFile(typed_);
    const auto start = text.rfind('\n', text.size() - std::min<std::size_t>(text.size(), 2));
    const auto line = text.substr(start == std::string::npos ? 0 : start + 1);
    return line.size() >= 3 && line.starts_with("ok") && line.ends_with("\n") &&
           line.find_first_not_of('k', 1) == line.size() - 1;
  }

  // A click focuses the terminal where it shows (the viewer may lie over a part of it); then the
  // keys (HID usages, with Shift or not) are typed.
  static void typeIntoTerminal(LineProcess& c, DatagramSequencer& seq,
                               const std::vector<std::pair<std::uint16_t, bool>>& keys) {
    std::ifstream in(desktop_->dir() / "shot.rgb", std::ios::binary);
    const std::string px((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto red = [&](int x, int y) {
      const auto at = (std::size_t(y) * remote_->width + x) * 3;
      return at + 3 <= px.size() && vztest::near(reinterpret_cast<const unsigned char*>(px.data()) + at, {0xcc, 0, 0});
    };
    int x = (red_.x0 + red_.x1) / 2, y = (red_.y0 + red_.y1) / 2;
    for (int ty = red_.y0 + 20; ty + 20 < red_.y1 && !(red(x, y) && red(x + 20, y + 20)); ty += 20)
      for (int tx = red_.x0 + 20; tx + 20 < red_.x1; tx += 20)
        if (red(tx, ty) && red(tx + 20, ty + 20) && red(tx - 20, ty - 20)) {
          x = tx, y = ty;
          break;
        }
    c.write(pointAt(seq, x, y));
    std::this_thread::sleep_for(200ms);
    c.write("send " + vztest::json(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::left, true, 1, {}})));
    c.write("send " + vztest::json(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::left, false, 1, {}})));
    std::this_thread::sleep_for(300ms);
    for (auto [usage, shift] : keys) {
      if (shift) c.write("send " + vztest::json(ControlMessage::key(KeyEvent{0xe1, true, {}})));
      c.write("send " + vztest::json(ControlMessage::key(KeyEvent{usage, true, {}})));
      c.write("send " + vztest::json(ControlMessage::key(KeyEvent{usage, false, {}})));
      if (shift) c.write("send " + vztest::json(ControlMessage::key(KeyEvent{0xe1, false, {}})));
    }
  }

  // The terminal's red at its place in the client's decoded picture, the desktop's dark blue beside it.
  static void redAtItsPlace(LineProcess& c) {
    std::this_thread::sleep_for(500ms);
    auto red = vztest::probe(c, red_.x0 + 20, red_.y0 + 20, red_.width() - 40, red_.height() - 40);
    EXPECT_GT(red[2], 190) << "Cr of red";
    EXPECT_LT(red[1], 128) << "Cb of red";
    const int besideX = red_.x1 + 40 < remote_->width - 40 ? red_.x1 + 20 : 0;
    auto beside = vztest::probe(c, besideX, red_.y0, 20, red_.height() / 2);
    EXPECT_LT(beside[2], 140) << "not red beside the window";
  }

  // The host streams the desktop and takes the client's keys, clicks, scrolling and clipboard.
  void streamsAndTakesInput() {
    auto answer = approver();
    auto h = host();
    const auto url = link(*h);
    ASSERT_FALSE(url.empty()) << h->text();
    EXPECT_TRUE(h->waitForText("desktop: Wayland (--desktop wayland)", 1s)) << h->text();
    ASSERT_TRUE(answer->waitForText("approved", 30s)) << answer->text() << h->text();
    ASSERT_TRUE(h->waitForText("permissions: the desktop shares 1 monitor(s) and takes remote input", 15s))
        << h->text();

    auto c = vztest::testClient(url, "Desk");
    c->write("send " +
             vztest::hello("Desk", {"displays", "mouse", "pen", "clipboard"}, remote_->width, remote_->height));
    std::optional<ControlMessage> welcome = vztest::waitControl(*c, ControlMessage::Kind::welcome, 20s);
    ASSERT_TRUE(welcome) << h->text();
    const auto& w = welcome->as<HostWelcome>();
    EXPECT_EQ(w.stream.source, "display");
    EXPECT_EQ(w.stream.width, remote_->width);
    EXPECT_EQ(w.stream.height, remote_->height);
    EXPECT_EQ(w.features, (std::vector<std::string>{"displays", "mouse", "clipboard"})) << "no pen on Wayland";
    ASSERT_TRUE(c->waitForText("decoded ", 20s)) << h->text();
    redAtItsPlace(*c);

    // A still screen sends nothing after its first pictures (the shell's top bar and notices
    // change by themselves: checked on mutter alone).
    std::this_thread::sleep_for(1500ms);
    const auto still = frameCount(*c);
    if (!Shell) {
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(frameCount(*c), still) << "pictures of a still screen";
    }

    // Keys typed into the terminal arrive as text: h, i, Shift+1 ("!"), Enter.
    DatagramSequencer seq;
    typeIntoTerminal(*c, seq, {{0x0b, false}, {0x0c, false}, {0x1e, true}, {0x28, false}});
    EXPECT_TRUE(vztest::waitUntil([&] { return readFile(typed_) == "hi!\n"; }, 10s))
        << "typed: " << readFile(typed_) << h->text();
    // The picture follows: the terminal shows the text, so frames came again.
    EXPECT_TRUE(vztest::waitUntil([&] { return frameCount(*c) > still; }, 10s));

    // A click lands where it was sent, in the viewer's own coordinates.
    const int cx = viewerBox_.x0 + 100, cy = viewerBox_.y0 + 80;
    const auto before = viewer_->lines().size();
    c->write(pointAt(seq, cx, cy));
    std::this_thread::sleep_for(200ms);
    c->write("send " + vztest::json(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::right, true, 1, {}})));
    c->write("send " + vztest::json(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::right, false, 1, {}})));
    ASSERT_TRUE(viewer_->waitForText("button: 273 (right)", 10s, before))
        << viewer_->text() << h->text() << viewerBox_.x0 << "," << viewerBox_.y0 << " " << viewerBox_.width() << "x"
        << viewerBox_.height();
    double vx = -1, vy = -1;
    for (const auto& l : viewer_->lines())
      if (auto at = l.find("x, y: "); at != std::string::npos) std::sscanf(l.c_str() + at, "x, y: %lf, %lf", &vx, &vy);
    EXPECT_NEAR(vx, cx - viewerBox_.x0, 3);
    EXPECT_NEAR(vy, cy - viewerBox_.y0, 3);

    // A wheel notch and smooth scrolling reach the viewer as the pointer's axis.
    const auto beforeScroll = viewer_->lines().size();
    c->write("datagram " + vztest::hex(seq.make(datagram::Wheel{0, -120}).encoded()));
    EXPECT_TRUE(viewer_->waitForText("discrete: 1", 10s, beforeScroll)) << viewer_->text();
    const auto beforeSmooth = viewer_->lines().size();
    c->write("datagram " +
             vztest::hex(seq.make(datagram::Scroll{0, -30, ScrollPhase::changed, MomentumPhase::none}).encoded()));
    EXPECT_TRUE(viewer_->waitFor([](const std::string& l) { return l.find("value: 30.0") != std::string::npos; }, 10s,
                                 beforeSmooth))
        << viewer_->text();

    // The clipboard both ways, through the compositor's own remote-desktop session.
    c->write("send " + vztest::json(ControlMessage::clipboard(ClipboardContent{"from the client ✓"})));
    EXPECT_EQ((*remote_)("paste"), "paste from the client ✓") << h->text();
    EXPECT_EQ((*remote_)("copy copied on the desktop"), "copied");
    std::optional<ControlMessage> copied = vztest::waitControl(*c, ControlMessage::Kind::clipboard, 10s);
    ASSERT_TRUE(copied) << h->text();
    EXPECT_EQ(copied->as<ClipboardContent>().text, "copied on the desktop");
  }

  static inline WaylandDesktop* desktop_ = nullptr;
  static inline LineProcess* terminal_ = nullptr;
  static inline LineProcess* viewer_ = nullptr;
  static inline Remote* remote_ = nullptr;
  static inline std::filesystem::path typed_;
  static inline Box red_, viewerBox_;
  static inline std::string skip_;
  vztest::TempDir home_;
};

using WaylandHost = WaylandHostOn<false>;
using WaylandHostOnGnomeShell = WaylandHostOn<true>;

TEST_F(WaylandHost, StreamsTheDesktopAndTakesKeysClicksAndScrolling) { streamsAndTakesInput(); }

// The desktop users actually run: GNOME Shell (its login manager mocked).
TEST_F(WaylandHostOnGnomeShell, StreamsTheDesktopAndTakesKeysClicksAndScrolling) { streamsAndTakesInput(); }

// Over the real transport: QUIC through the rendezvous service, the client paired from the link
// in the host's status window.
TEST_F(WaylandHost, StreamsTheDesktopOverQuic) {
  auto answer = approver();
  vztest::ServiceProcess service;
  // The desktop's session, with the host's own configuration folder.
  Env env;
  for (const auto& v : desktop_->env())
    if (v.first != "XDG_CONFIG_HOME") env.push_back(v);
  vztest::HostProcess h("", {"--source", "display", "--desktop", "wayland", "--auto-approve-pairing"}, env,
                        service.base_url());
  ASSERT_TRUE(h.link.starts_with("vuzorud://pair?")) << h.link << h->text();
  ASSERT_TRUE(answer->waitForText("approved", 30s)) << answer->text() << h->text();
  ASSERT_TRUE(h->waitForText("permissions: the desktop shares 1 monitor(s) and takes remote input", 15s)) << h->text();

  std::unique_ptr<LineProcess> c;
  auto welcome = hello(h.link, c);
  ASSERT_TRUE(welcome) << (c ? c->text() : "") << h->text();
  EXPECT_EQ(welcome->stream.source, "display");
  EXPECT_EQ(welcome->stream.width, remote_->width);
  EXPECT_EQ(welcome->stream.height, remote_->height);
  ASSERT_TRUE(c->waitForText("decoded ", 20s)) << h->text();
  redAtItsPlace(*c);
}

// The monitor turned on its side while a client watches: the compositor ends the sharing session
// (it does not renegotiate a stream's size), so the host opens a new one, with no second dialog,
// and streams the monitor at its new size, the terminal at its new place.
TEST_F(WaylandHost, FollowsTheMonitorTurnedOnItsSide) {
  // One dialog answered; a second one would stay open and the stream stopped.
  Streaming run;
  ASSERT_NO_FATAL_FAILURE(stream(run));
  auto& [answer, h, c] = run;
  redAtItsPlace(*c);

  // The stream made anew for the display at its new width.
  std::optional<StreamDescription> changed;
  auto restartedAt = [&](double width, std::size_t from) {
    changed = waitControlWhere<StreamDescription>(
        *c, ControlMessage::Kind::streamChanged, [&](const StreamDescription& d) { return d.desktopWidth == width; },
        from);
    return changed.has_value();
  };
  const auto at = c->lines().size();
  struct Upright {
    ~Upright() {
      // The other tests of this desktop find it as it was.
      if (remote_->height > remote_->width && rotate(0)) findWindows();
    }
  } upright;
  ASSERT_TRUE(rotate(1)) << "the compositor did not turn its monitor";
  ASSERT_EQ(remote_->width, 1080);
  ASSERT_EQ(remote_->height, 1920);
  ASSERT_TRUE(findWindows()) << "the windows were not seen on the turned monitor";

  // A new stream of the turned monitor; the client's viewport keeps its shape.
  ASSERT_TRUE(restartedAt(1080, at)) << answer->text() << h->text();
  const auto stream = *changed;
  EXPECT_EQ(stream.desktopHeight, 1920);
  ASSERT_GT(stream.height, stream.width);
  const std::string size = " " + std::to_string(stream.width) + " " + std::to_string(stream.height) + " ";
  ASSERT_TRUE(c->waitFor([&](const std::string& l) { return startsWith(l, "frame ") && l.find(size) != std::string::npos; },
                         20s, at))
      << "no pictures at " << size << h->text();

  // The terminal's red at its new place, in the picture's own pixels.
  const double k = double(stream.height) / 1920;
  std::array<double, 3> red{};
  EXPECT_TRUE(vztest::waitUntil(
      [&] {
        red = vztest::probe(*c, int((red_.x0 + 20) * k), int((red_.y0 + 20) * k), int((red_.width() - 40) * k),
                            int((red_.height() - 40) * k));
        return red[2] > 190 && red[1] < 128;
      },
      10s))
      << "Y " << red[0] << " Cb " << red[1] << " Cr " << red[2] << " at " << red_.x0 << "," << red_.y0 << "\n"
      << h->text();

  // Input goes on through the new session: keys typed into the terminal at its new place.
  DatagramSequencer seq;
  typeIntoTerminal(*c, seq, {{0x12, false}, {0x0e, false}, {0x28, false}});  // o, k, Enter
  EXPECT_TRUE(vztest::waitUntil(typedOk, 10s)) << "typed: " << readFile(typed_) << h->text();

  // Upright again: the session shared anew ends the same way and is shared once more.
  const auto back = c->lines().size();
  ASSERT_TRUE(rotate(0));
  findWindows();
  ASSERT_TRUE(restartedAt(1920, back)) << h->text();
  EXPECT_EQ(changed->width, 1920);
  redAtItsPlace(*c);
}

// A monitor plugged in while a client watches: the desktop the user shared whole is shared whole
// again, with no second dialog; the client's list of displays shows the new one, and the stream
// of the first one goes on.
TEST_F(WaylandHost, FollowsAMonitorPluggedIn) {
  Streaming run;
  ASSERT_NO_FATAL_FAILURE(stream(run));
  auto& [answer, h, c] = run;
  const auto at = c->lines().size();
  struct Unplug {
    ~Unplug() { (*remote_)("unplug", 30s); }  // the other tests of this desktop find one monitor
  } unplug;
  ASSERT_EQ((*remote_)("add 1280x720", 30s), "added");
  auto count = [](std::size_t n) { return [n](const DisplayList& l) { return l.displays.size() == n; }; };
  std::size_t listed = 0;
  const auto two = waitControlWhere<DisplayList>(*c, ControlMessage::Kind::displays, count(2), at, &listed);
  ASSERT_TRUE(two) << answer->text() << h->text();
  const auto& displays = *two;
  std::vector<std::pair<double, double>> sizes;
  std::optional<std::pair<double, double>> streamed;
  for (const auto& d : displays.displays) {
    sizes.push_back({d.width, d.height});
    if (d.id == displays.current) streamed = sizes.back();
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::pair<double, double>>{{1280, 720}, {1920, 1080}}));
  EXPECT_EQ(streamed, std::make_pair(1920.0, 1080.0));
  // The first monitor's stream, shared anew, shows what changes on it; input goes on too.
  DatagramSequencer seq;
  typeIntoTerminal(*c, seq, {{0x12, false}, {0x0e, false}, {0x28, false}});  // o, k, Enter
  EXPECT_TRUE(vztest::waitUntil(typedOk, 10s)) << "typed: " << readFile(typed_) << h->text();
  EXPECT_TRUE(c->waitForText("decoded ", 20s, listed)) << h->text();
  redAtItsPlace(*c);

  // Unplugged again: the list follows.
  const auto before = c->lines().size();
  ASSERT_EQ((*remote_)("unplug", 30s), "unplugged");
  EXPECT_TRUE(waitControlWhere<DisplayList>(*c, ControlMessage::Kind::displays, count(1), before)) << h->text();
}

TEST_F(WaylandHost, ARefusedApprovalIsThePermissionStateAndNoDesktopIsStreamed) {
  auto answer = approver(true);
  auto h = host();
  const auto url = link(*h);
  ASSERT_FALSE(url.empty()) << h->text();
  ASSERT_TRUE(answer->waitForText("refused", 30s)) << answer->text() << h->text();
  EXPECT_TRUE(h->waitForText(
      "permissions: Screen Recording and Accessibility not granted: the sharing was refused at the desktop's dialog",
      15s))
      << h->text();
  std::unique_ptr<LineProcess> c;
  auto welcome = hello(url, c);
  ASSERT_TRUE(welcome) << h->text();
  EXPECT_EQ(welcome->stream.source, "test-pattern") << "never the desktop, never black";
  EXPECT_TRUE(h->waitForText("session: display capture failed: Screen Recording permission is not granted", 5s))
      << h->text();
  EXPECT_EQ(welcome->inputMode, "untrusted");
}

TEST_F(WaylandHost, OneApprovalServesSessionAfterSessionAndTheDesktopComesBackAfterThePortalWentAway) {
  auto answer = approver();
  auto h = host();
  const auto url = link(*h);
  ASSERT_FALSE(url.empty()) << h->text();
  ASSERT_TRUE(answer->waitForText("approved", 30s)) << answer->text() << h->text();
  ASSERT_TRUE(h->waitForText("permissions: the desktop shares 1 monitor(s) and takes remote input", 15s)) << h->text();
  // Three client sessions in a row, each streaming the desktop, with no further dialog.
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<LineProcess> c;
    auto welcome = hello(url, c);
    ASSERT_TRUE(welcome) << h->text();
    EXPECT_EQ(welcome->stream.source, "display");
    EXPECT_EQ(welcome->inputMode, "inject");
    EXPECT_TRUE(c->waitForText("decoded ", 20s)) << "session " << i << "\n" << h->text();
    c->write("send " + vztest::json(ControlMessage::bye("the client closed the session")));
    EXPECT_TRUE(vztest::waitUntil(
        [&] {
          return h->count([](const std::string& l) { return l.find("session: ended") != std::string::npos; }) >
                 std::size_t(i);
        },
        10s))
        << h->text();
  }
  EXPECT_EQ(
      h->count([](const std::string& l) { return l.find("permissions: the desktop shares") != std::string::npos; }), 1u)
      << h->text();

  // The portal goes away mid-session (the bus starts it again when asked): the capture asks for
  // a new session and streams again once the user approved anew.
  std::unique_ptr<LineProcess> c;
  ASSERT_TRUE(hello(url, c)) << h->text();
  ASSERT_TRUE(c->waitForText("decoded ", 20s)) << h->text();
  auto again = approver();
  // The screen is still: a new picture comes only from the new session.
  std::this_thread::sleep_for(500ms);
  const auto decoded = c->count([](const std::string& l) { return startsWith(l, "decoded "); });
  const auto& env = desktop_->env();
  const std::map<std::string, std::string> vars(env.begin(), env.end());
  vztest::run({vztest::waylandTools + "/portal.sh", "stop", desktop_->dir().string()}, vars);
  vztest::run({vztest::waylandTools + "/portal.sh", "start", desktop_->dir().string()}, vars);
  ASSERT_TRUE(again->waitForText("approved", 40s)) << again->text() << h->text();
  EXPECT_TRUE(vztest::waitUntil(
      [&] { return c->count([](const std::string& l) { return startsWith(l, "decoded "); }) > decoded; }, 30s))
      << h->text();
}

}  // namespace
