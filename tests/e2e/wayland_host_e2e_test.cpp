// The host on a Wayland desktop: a headless compositor with PipeWire and the desktop portals
// (tests/e2e/wayland/desktop.sh), the sharing dialog answered through the accessibility tree as a
// user would (approve.py). The host captures through the portal's ScreenCast and PipeWire and
// injects through its RemoteDesktop session; a test client over the development link sees a
// window of known colour at its place, types into a terminal, clicks and scrolls in an event
// viewer, shares the clipboard both ways, and a still screen sends nothing after its first pictures.
// A refused dialog is the permission state; one approval serves session after session, and the
// capture comes back after the portal went away and the user approved again. Sound goes through
// the desktop's PipeWire (its PulseAudio server) both ways, and the focused text field of a GTK
// application on Wayland is reported.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "kit/input/Datagram.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/e2e/HostLink.h"
#include "tests/e2e/MicTone.h"
#include "tests/e2e/wayland/WaylandDesktop.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/Faults.h"
#include "tests/support/Peers.h"
#include "tests/support/ProcStatus.h"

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
// that writes what is typed into a file, and an event viewer that logs the pointer. With `Percent`
// its first monitor is a HiDPI one: 2880x1800 pixels laid out at that scale (in percent), alone or
// `Beside` a 1920x1080 monitor at scale 1 to its right.
template <bool Shell, int Percent = 100, bool Beside = false>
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
    if (Percent != 100) {
      const std::string scale = std::to_string(Percent / 100) + (Percent % 100 ? "." + std::to_string(Percent % 100) : "");
      env.insert(env.end(), {{"SCALE", Beside ? scale + " 1" : scale},
                             {"MONITORS", Beside ? "2880x1800 1920x1080" : "2880x1800"}});
    }
    desktop_ = new WaylandDesktop(env);
    if (!desktop_->ready()) {
      (desktop_->missing() ? skip_ : failed_) = desktop_->why();
      return;
    }
    // The seat has its keyboard and pointer before the applications start: they bind them once.
    remote_ = new Remote(desktop_->env());
    if (!remote_->ready() || (*remote_)("rel 1 0") != "moved") {
      failed_ = "the compositor's remote desktop did not start: " + remote_->text();
      return;
    }
    if (Shell) (*remote_)("keys 1");  // the shell starts in its overview: Escape leaves it
    typed_ = desktop_->dir() / "typed.txt";
    terminal_ = new LineProcess({"foot", "-o", "colors.background=cc0000", "sh", "-c", "cat > " + typed_.string()},
                                desktop_->env());
    viewer_ = new LineProcess({"stdbuf", "-oL", "wev"}, desktop_->env());
    findWindows();
  }
  // Both windows where the compositor placed them, as its own screencast shows them: the same in
  // two shots in a row, since a window first shows at a size its application then changes.
  static bool findWindows() {
    const auto shot = (desktop_->dir() / "shot.rgb").string();
    Box red, viewer;
    return vztest::waitUntil(
        [&] {
          if (!startsWith((*remote_)("shot " + shot), "shot ")) return false;
          red_ = vztest::boxOf(shot, remote_->width, remote_->height, {0xcc, 0, 0});
          viewerBox_ = checkerboard(shot, remote_->width, remote_->height);
          const bool settled = red_ == std::exchange(red, red_) && viewerBox_ == std::exchange(viewer, viewerBox_);
          return settled && red_.width() > 100 && viewerBox_.width() > 100;
        },
        30s);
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
    host_ = nullptr;
    ASSERT_TRUE(vztest::noFaultBefore());
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failed_.empty()) << failed_;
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
    auto h = std::make_unique<LineProcess>(argv, env);
    host_ = h.get();
    return h;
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
                                          std::vector<std::string> features = {"displays", "mouse"},
                                          std::vector<std::string> clientArgs = {}) {
    client = vztest::testClient(url, "Desk", std::move(clientArgs));
    client->write("send " + vztest::hello("Desk", std::move(features), remote_->width, remote_->height));
    auto welcome = vztest::waitControl(*client, ControlMessage::Kind::welcome, 20s);
    if (!welcome) return std::nullopt;
    return welcome->as<HostWelcome>();
  }
  // The host, listening at `url` once the user approved its sharing dialog.
  void approvedHost(std::unique_ptr<LineProcess>& h, std::string& url, std::vector<std::string> extra = {}) {
    auto answer = approver();
    h = host(std::move(extra));
    url = link(*h);
    ASSERT_FALSE(url.empty()) << h->text();
    ASSERT_TRUE(answer->waitForText("approved", 30s)) << answer->text() << h->text();
    ASSERT_TRUE(h->waitForText("permissions: the desktop shares " + std::to_string(Beside ? 2 : 1) +
                                   " monitor(s) and takes remote input",
                               15s))
        << h->text();
  }

  // A client of the scaled monitor points at every place in the table below; with `handOnDesk`,
  // the desk's own mouse moves the pointer elsewhere before each point.
  void everyPointLands(bool handOnDesk = false) {
    std::unique_ptr<LineProcess> h, c;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
    ASSERT_EQ(std::pair(remote_->width, remote_->height), std::pair(2880 * 100 / Percent, 1800 * 100 / Percent))
        << "the desktop is not scaled";
    ASSERT_TRUE(hello(url, c)) << h->text();
    pointsLandWithinAPixel(*c, *h, Percent / 100.0, 0, std::nullopt, handOnDesk);
  }

  // A table of points over the whole of the streamed monitor, its corners, middle and points off
  // the middle: each lands within a pixel (1 / `scale` of a point) of where the client pointed,
  // read in a window that fills the monitor (the desktop's `monitor`th, of `size` points; the
  // first by default). The far edges are kept on the monitor's last pixel.
  void pointsLandWithinAPixel(LineProcess& c, LineProcess& h, double scale, int monitor = 0,
                              std::optional<std::pair<int, int>> size = std::nullopt, bool handOnDesk = false) {
    LineProcess log({"/usr/bin/python3", vztest::waylandTools + "/pointer_log.py", std::to_string(monitor)},
                    desktop_->env());
    const auto shown = log.waitForText("shown ", 20s);
    ASSERT_TRUE(shown) << log.text();
    int w = 0, hh = 0;
    ASSERT_EQ(std::sscanf(shown->c_str(), "shown %d %d", &w, &hh), 2);
    ASSERT_EQ(std::pair(w, hh), size.value_or(std::pair(remote_->width, remote_->height)))
        << "the window does not fill the monitor";
    DatagramSequencer seq;
    auto point = [&](double u, double v) {
      c.write("datagram " + vztest::hex(seq.make(datagram::PointerAbsolute{NormalizedPoint::fromFractions(u, v)}).encoded()));
    };
    auto landed = [&](double u, double v, std::chrono::milliseconds limit, std::size_t from) {
      const double ex = std::min(u * w, w - 1 / scale), ey = std::min(v * hh, hh - 1 / scale);
      return log
          .waitFor(
              [&](const std::string& l) {
                double x = -1, y = -1;
                return std::sscanf(l.c_str(), "at %lf %lf", &x, &y) == 2 && std::abs(x - ex) * scale <= 1 &&
                       std::abs(y - ey) * scale <= 1;
              },
              limit, from)
          .has_value();
    };
    // The window is in place once a point lands where it is: it has the monitor's size a while
    // before the compositor has moved it onto that monitor (beside another one, it may first show
    // on that one), and a point sent meanwhile lands beside it and is never seen again. Each try
    // a point apart, so that the pointer moves.
    int tries = 0;
    ASSERT_TRUE(vztest::waitUntil(
        [&] {
          const auto from = log.lines().size();
          const double u = 0.3 + 0.01 * (++tries % 2);
          point(u, 0.2);
          return landed(u, 0.2, 1s, from);
        },
        20s))
        << log.text() << h.text();
    const std::vector<std::pair<double, double>> table{{0, 0},   {1, 0},        {0, 1},        {1, 1},     {0.5, 0.5},
                                                       {0.25, 0.75}, {0.777, 0.55}, {0.1, 0.9}, {0.9, 0.1}, {0.6, 0.3}};
    int hand = 0;
    for (const auto& [u, v] : table) {
      if (handOnDesk) {
        // Somewhere else, as the desk's user would, after the host's last point: once to a place
        // and once by a push, so that neither where the host left the pointer nor a fixed place
        // is where it is.
        const auto at = log.lines().size();
        ASSERT_EQ((*remote_)(++hand % 2 ? "move 400 400" : "rel -150 90"), "moved");
        ASSERT_TRUE(log.waitFor([](const std::string& l) { return startsWith(l, "at "); }, 10s, at)) << log.text();
      }
      const auto from = log.lines().size();
      point(u, v);
      EXPECT_TRUE(landed(u, v, 10s, from)) << "(" << u << ", " << v << ") is the point ("
                                           << std::min(u * w, w - 1 / scale) << ", " << std::min(v * hh, hh - 1 / scale)
                                           << ")\n"
                                           << log.text() << h.text();
    }
  }
  // The host over the real transport (QUIC through the rendezvous service), pairing the devices
  // that ask, once the user approved its sharing dialog.
  void pairingHost(vztest::ServiceProcess& service, std::unique_ptr<vztest::HostProcess>& h, int monitors = 1) {
    auto answer = approver();
    // The desktop's session, with the host's own configuration folder.
    Env env;
    for (const auto& v : desktop_->env())
      if (v.first != "XDG_CONFIG_HOME") env.push_back(v);
    h = std::make_unique<vztest::HostProcess>(
        "", std::vector<std::string>{"--source", "display", "--desktop", "wayland", "--auto-approve-pairing"}, env,
        service.base_url());
    host_ = h->operator->();
    ASSERT_TRUE(h->link.starts_with("vuzorud://pair?")) << h->link << (*h)->text();
    ASSERT_TRUE(answer->waitForText("approved", 30s)) << answer->text() << (*h)->text();
    ASSERT_TRUE((*h)->waitForText(
        "permissions: the desktop shares " + std::to_string(monitors) + " monitor(s) and takes remote input", 15s))
        << (*h)->text();
  }
  // The desktop's variables, for a program run in it.
  static std::map<std::string, std::string> vars() {
    const auto& env = desktop_->env();
    return {env.begin(), env.end()};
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

  // The last line typed into the terminal is "ok", give or take the compositor's key repeat of
  // either letter (a loaded machine may take a key's release late).
  static bool typedOk() {
    const auto text = readFile(typed_);
    const auto start = text.rfind('\n', text.size() - std::min<std::size_t>(text.size(), 2));
    const auto line = text.substr(start == std::string::npos ? 0 : start + 1);
    const auto ks = line.find_first_not_of('o');
    return ks != std::string::npos && ks > 0 && line.ends_with("\n") && line[ks] == 'k' &&
           line.find_first_not_of('k', ks) == line.size() - 1;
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
    // The move is a datagram and the click a control message: they may reach the host in either
    // order, so the click waits for the host to have taken the move.
    const auto from = host_ ? host_->lines().size() : 0;
    c.write(pointAt(seq, x, y));
    if (host_)
      EXPECT_TRUE(host_->waitFor(
          [&](const std::string& l) {
            int hx, hy;
            const auto at = l.find(", now at (");
            return at != std::string::npos && std::sscanf(l.c_str() + at, ", now at (%d, %d)", &hx, &hy) == 2 &&
                   std::abs(hx - x) <= 1 && std::abs(hy - y) <= 1;
          },
          15s, from))
          << "the host did not take the move to " << x << "," << y << "\n" << host_->text();
    else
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

  // A client of an approved host sends `text` as text into the terminal it clicked.
  void textIntoTerminal(std::unique_ptr<LineProcess>& h, std::unique_ptr<LineProcess>& c, const std::string& text) {
    std::string url;
    ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
    ASSERT_TRUE(hello(url, c)) << h->text();
    DatagramSequencer seq;
    typeIntoTerminal(*c, seq, {});
    c->write("send " + vztest::json(ControlMessage::text(text)));
  }

  // The terminal's red at its place in the client's decoded picture, the desktop's dark blue beside it.
  static void redAtItsPlace(LineProcess& c) {
    // The picture that shows it may come a while after the window did on a loaded machine.
    // Both in one picture: on two cores the red can arrive before the picture around it has settled.
    std::array<double, 3> red{}, beside{};
    const int besideX = red_.x1 + 40 < remote_->width - 40 ? red_.x1 + 20 : 0;
    vztest::waitUntil(
        [&] {
          red = vztest::probe(c, red_.x0 + 20, red_.y0 + 20, red_.width() - 40, red_.height() - 40);
          beside = vztest::probe(c, besideX, red_.y0, 20, red_.height() / 2);
          return red[2] > 190 && red[1] < 128 && beside[2] < 140;
        },
        15s);
    EXPECT_GT(red[2], 190) << "Cr of red";
    EXPECT_LT(red[1], 128) << "Cb of red";
    EXPECT_LT(beside[2], 140) << "not red beside the window, at " << besideX << "," << red_.y0 << " (the window at "
                              << red_.x0 << "," << red_.y0 << " to " << red_.x1 << "," << red_.y1 << ")";
  }

  // The host streams the desktop and takes the client's keys, clicks, scrolling and clipboard.
  void streamsAndTakesInput() {
    std::unique_ptr<LineProcess> h;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
    EXPECT_TRUE(h->waitForText("desktop: Wayland (--desktop wayland)", 1s)) << h->text();

    auto c = vztest::testClient(url, "Desk");
    c->write("send " +
             vztest::hello("Desk", {"displays", "mouse", "pen", "clipboard"}, remote_->width, remote_->height));
    std::optional<ControlMessage> welcome = vztest::waitControl(*c, ControlMessage::Kind::welcome, 20s);
    ASSERT_TRUE(welcome) << h->text();
    const auto& w = welcome->as<HostWelcome>();
    EXPECT_EQ(w.stream.source, "display");
    EXPECT_EQ(w.stream.width, remote_->width);
    EXPECT_EQ(w.stream.height, remote_->height);
    EXPECT_EQ(w.features, (std::vector<std::string>{"displays", "mouse", "pen", "clipboard"}));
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
    // The click goes on the control stream, which may overtake the datagram: it waits for the pointer.
    auto arrived = [&](const std::string& l) {
      double x = -1, y = -1;
      const auto at = l.find("x, y: ");
      return at != std::string::npos && std::sscanf(l.c_str() + at, "x, y: %lf, %lf", &x, &y) == 2 &&
             std::abs(x - (cx - viewerBox_.x0)) <= 3 && std::abs(y - (cy - viewerBox_.y0)) <= 3;
    };
    EXPECT_TRUE(viewer_->waitFor(arrived, 10s, before)) << viewer_->text() << h->text();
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

  // A host on the desktop and a client at 1000x700 that asked for a display of its own, which the
  // host made and now streams; `at` is the client's first line after the ask.
  struct MadeSession {
    std::unique_ptr<LineProcess> answer, host, client;
    std::size_t at = 0;
  };
  void madeDisplay(MadeSession& s, std::optional<Viewport> viewport = std::nullopt) {
    s.answer = approver();
    s.host = host();
    auto& h = s.host;
    const std::string url = link(*h);
    ASSERT_FALSE(url.empty()) << h->text();
    EXPECT_TRUE(h->waitForText("virtual display: offered", 1s)) << h->text();
    ASSERT_TRUE(s.answer->waitForText("approved", 30s)) << s.answer->text() << h->text();
    ASSERT_TRUE(h->waitForText("permissions: the desktop shares 1 monitor(s) and takes remote input", 15s)) << h->text();

    s.client = vztest::testClient(url, "Desk");
    const auto [w, ht] = viewport ? std::pair(int(viewport->width), int(viewport->height)) : std::pair(1000, 700);
    auto& c = s.client;
    c->write("send " + vztest::hello("Desk", {"displays", "mouse", "virtualDisplay"}, w, ht));
    std::optional<ControlMessage> welcome = vztest::waitControl(*c, ControlMessage::Kind::welcome, 20s);
    ASSERT_TRUE(welcome) << h->text();
    EXPECT_EQ(welcome->as<HostWelcome>().features, (std::vector<std::string>{"displays", "mouse", "virtualDisplay"}));
    ASSERT_TRUE(c->waitForText("decoded ", 20s)) << h->text();
    s.at = c->lines().size();
    if (viewport) c->write("send " + vztest::json(ControlMessage::viewport(*viewport)));
    c->write("send " + vztest::json(ControlMessage::virtualDisplay(VirtualDisplayState{true, std::nullopt})));
    std::optional<ControlMessage> state = vztest::waitControl(*c, ControlMessage::Kind::virtualDisplay, 15s, s.at);
    ASSERT_TRUE(state) << h->text();
    ASSERT_TRUE(state->as<VirtualDisplayState>().enabled) << state->as<VirtualDisplayState>().reason.value_or("")
                                                          << h->text();
    std::optional<ControlMessage> changed = vztest::waitControl(*c, ControlMessage::Kind::streamChanged, 10s, s.at);
    ASSERT_TRUE(changed) << h->text();
    EXPECT_EQ(changed->as<StreamDescription>().width, w);
    EXPECT_EQ(changed->as<StreamDescription>().height, ht);
  }
  // The same, once the client has a picture of its display.
  void madeDisplayShown(MadeSession& s) {
    ASSERT_NO_FATAL_FAILURE(madeDisplay(s));
    ASSERT_TRUE(s.client->waitFor(
        [](const std::string& l) { return startsWith(l, "frame ") && l.find(" 1000 700 ") != l.npos; }, 20s, s.at))
        << s.client->text() << s.host->text();
  }

  // The user's Stop in GNOME Shell's top bar with the client's own display up ends the whole
  // sharing: the client gets the waiting picture, its pointer reaches nothing, the made monitor goes,
  // and the top bar has nothing left to stop.
  void topBarStopEndsEverything() {
    MadeSession s;
    ASSERT_NO_FATAL_FAILURE(madeDisplayShown(s));
    auto& h = s.host;
    auto& c = s.client;
    ASSERT_NE(layout().find("'1000x700@"), std::string::npos) << layout();
    const auto at = c->lines().size();
    ASSERT_EQ((*remote_)("stop-sharing", 30s), "stopped") << h->text();
    const auto waiting = [](const StreamDescription& d) { return d.source == "waiting-for-approval"; };
    EXPECT_TRUE(waitControlWhere<StreamDescription>(*c, ControlMessage::Kind::streamChanged, waiting, at))
        << c->text() << h->text();
    EXPECT_TRUE(h->waitForText("waits for the host's user to share again: the desktop", 15s)) << h->text();
    EXPECT_TRUE(vztest::waitUntil([&] { return layout().find("'1000x700@") == std::string::npos; }, 10s)) << layout();

    // The pointer sent to the middle of the event viewer reaches nothing.
    const auto from = viewer_->lines().size();
    DatagramSequencer seq;
    c->write(pointAt(seq, viewerBox_.x0 + 60, viewerBox_.y0 + 50));
    std::this_thread::sleep_for(2s);  // the while is the point: nothing arrives in it
    EXPECT_FALSE(viewer_->waitFor([](const std::string& l) { return l.find("x, y: ") != std::string::npos; }, 0s, from))
        << viewer_->text();

    // Asked for again, the client's display is refused for what happened: the sharing was stopped,
    // not refused input.
    const auto asked = c->lines().size();
    c->write("send " + vztest::json(ControlMessage::virtualDisplay(VirtualDisplayState{false, std::nullopt})));
    c->write("send " + vztest::json(ControlMessage::virtualDisplay(VirtualDisplayState{true, std::nullopt})));
    const auto refused = waitControlWhere<VirtualDisplayState>(
        *c, ControlMessage::Kind::virtualDisplay, [](const VirtualDisplayState& v) { return v.reason.has_value(); }, asked);
    ASSERT_TRUE(refused) << c->text() << h->text();
    EXPECT_FALSE(refused->enabled);
    EXPECT_NE(refused->reason->find("the desktop's sharing is not running: the desktop "), std::string::npos)
        << *refused->reason;
  }

  // Each new size of the client's window reshapes its display, and a picture of that size comes
  // though nothing on the display moves: no damage follows, so the picture is the one the
  // compositor paints as the monitor's stream starts (and the stream restarts once the desktop
  // lists the monitor at its new size).
  void madeDisplayOfAStillScreenShowsEachNewSize() {
    MadeSession s;
    ASSERT_NO_FATAL_FAILURE(madeDisplayShown(s));
    auto& h = s.host;
    auto& c = s.client;
    for (auto [w, ht] : {std::pair(900, 600), std::pair(1000, 700), std::pair(800, 600), std::pair(1100, 650)}) {
      const std::size_t at = c->lines().size();
      c->write("send " + vztest::json(ControlMessage::viewport(Viewport{w, ht, 1.0, "window"})));
      const std::string size = " " + std::to_string(w) + " " + std::to_string(ht) + " ";
      EXPECT_TRUE(c->waitFor([&](const std::string& l) { return startsWith(l, "frame ") && l.find(size) != l.npos; },
                             20s, at))
          << "no picture at" << size << "\n"
          << c->text() << h->text();
      if (HasFailure()) return;
    }
  }

  // The compositor makes the virtual display at the client's size: the pointer goes onto it, a
  // window opened there is in the client's picture, and the display goes with the session.
  // The compositor's monitors as its display configuration lists them now.
  static std::string layout() {
    return vztest::run({"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
                        "/org/gnome/Mutter/DisplayConfig", "--method", "org.gnome.Mutter.DisplayConfig.GetCurrentState"},
                       vars());
  }

  void virtualDisplayFollowsTheClient() {
    const auto& env = desktop_->env();
    MadeSession s;
    madeDisplay(s);
    if (HasFatalFailure()) return;
    auto& h = s.host;
    auto& c = s.client;
    std::size_t at = s.at;
    std::optional<ControlMessage> changed;
    std::optional<ControlMessage> listed = vztest::waitControl(*c, ControlMessage::Kind::displays, 10s, at);
    ASSERT_TRUE(listed) << h->text();
    const auto& displays = listed->as<DisplayList>();
    auto current = std::find_if(displays.displays.begin(), displays.displays.end(),
                                [&](const DisplayInfo& d) { return d.id == displays.current; });
    ASSERT_NE(current, displays.displays.end());
    EXPECT_TRUE(current->virtualDisplay);
    EXPECT_EQ(current->width, 1000);
    EXPECT_NE(layout().find("'1000x700@"), std::string::npos) << layout();

    // The pointer onto the middle of it; the compositor opens a new window where the pointer is.
    DatagramSequencer seq;
    c->write("datagram " + vztest::hex(seq.make(datagram::PointerAbsolute{NormalizedPoint::fromFractions(0.5, 0.5)})
                                           .encoded()));
    // Once the host has moved it there (a loaded compositor may take a while to know).
    EXPECT_TRUE(h->waitForText("now at (2420, 350)", 10s)) << h->text();
    std::this_thread::sleep_for(300ms);
    LineProcess magenta({"foot", "-o", "colors.background=ff00ff", "sleep", "60"}, env);
    std::array<double, 3> seen{};
    // Somewhere in the client's picture: a quarter of it across and a third down is all magenta.
    auto onVirtual = [&] {
      for (int y = 0; y + 233 <= 700; y += 233)
        for (int x = 0; x + 250 <= 1000; x += 250)
          if (seen = vztest::probe(*c, x, y, 250, 233); seen[1] > 180 && seen[2] > 180) return true;
      return false;
    };
    const auto shot = (desktop_->dir() / "virtual.rgb").string();
    auto onFirst = [&] {
      return startsWith((*remote_)("shot " + shot), "shot ") &&
             vztest::boxOf(shot, remote_->width, remote_->height, {0xff, 0, 0xff}).width() > 100;
    };
    ASSERT_TRUE(vztest::waitUntil([&] { return onVirtual() || onFirst(); }, 20s)) << h->text();
    // The compositor does not always place it by the pointer: then the desktop's own shortcut
    // (Super+Shift+Right) moves the focused window onto the display to the right, the virtual one.
    if (!onVirtual()) {
      for (std::uint16_t usage : {0xe3, 0xe1, 0x4f}) c->write("send " + vztest::json(ControlMessage::key(KeyEvent{usage, true, {}})));
      for (std::uint16_t usage : {0x4f, 0xe1, 0xe3}) c->write("send " + vztest::json(ControlMessage::key(KeyEvent{usage, false, {}})));
    }
    EXPECT_TRUE(vztest::waitUntil(onVirtual, 20s))
        << "Cb " << seen[1] << " Cr " << seen[2] << "\n"
        << h->text();
    EXPECT_TRUE(c->waitFor([](const std::string& l) { return startsWith(l, "frame ") && l.find(" 1000 700 ") != l.npos; },
                           5s, at))
        << c->text();

    // A new viewport reshapes it.
    at = c->lines().size();
    c->write("send " + vztest::json(ControlMessage::viewport(Viewport{900, 600, 1.0, "window"})));
    changed = vztest::waitControl(*c, ControlMessage::Kind::streamChanged, 10s, at);
    ASSERT_TRUE(changed) << h->text();
    EXPECT_EQ(changed->as<StreamDescription>().width, 900);
    EXPECT_EQ(changed->as<StreamDescription>().height, 600);
    EXPECT_TRUE(vztest::waitUntil([&] { return layout().find("'900x600@") != std::string::npos; }, 10s)) << layout();
    EXPECT_TRUE(c->waitFor([](const std::string& l) { return startsWith(l, "frame ") && l.find(" 900 600 ") != l.npos; },
                           10s, at))
        << c->text() << h->text();

    // The session's end takes it away.
    c->write("send " + vztest::json(ControlMessage::bye("the client closed the session")));
    ASSERT_TRUE(h->waitForText("session: ended", 10s)) << h->text();
    EXPECT_TRUE(h->waitForText("virtual display: removed", 5s)) << h->text();
    EXPECT_TRUE(vztest::waitUntil([&] { return layout().find("Virtual remote monitor") == std::string::npos; }, 10s))
        << layout();
  }

  // The dock variant of the gesture self-test, approved as a user would: it ends by itself, with
  // four picture verdicts none of which is a failed grab.
  std::unique_ptr<LineProcess> gestureSelfTest() {
    auto answer = approver();
    Env env = desktop_->env();
    env.insert(env.end(), {{"XDG_CONFIG_HOME", (home_.path() / "config").string()}, {"QT_QPA_PLATFORM", "wayland"}});
    auto run = std::make_unique<LineProcess>(
        std::vector<std::string>{VZ_VUZORUD, "--self-test-gestures", "dock", "--desktop", "wayland"}, env);
    EXPECT_EQ(run->wait(90s), 0) << run->text();
    EXPECT_TRUE(answer->waitForText("approved", 1s)) << answer->text();
    EXPECT_TRUE(run->waitForText("self-test: trusted for input: true", 1s)) << run->text();
    std::size_t verdicts = 0;
    for (const auto& l : run->lines())
      if (l.find("self-test: after swipe") != std::string::npos) {
        ++verdicts;
        EXPECT_EQ(l.find("-100.0 %"), std::string::npos) << l;
      }
    EXPECT_EQ(verdicts, 4u) << run->text();
    // A Wayland window cannot place itself and GNOME tells no pointer position: the probe fills
    // the main display, the pointer put in its middle is over it both times, and the pinch arrives
    // there as Ctrl+wheel. A rotation has no form in the portal's input, so it never arrives.
    std::vector<std::string> probe;
    for (const auto& l : run->lines())
      for (const char* seen : {"self-test: pointer is ", "self-test: received "})
        if (const auto at = l.find(seen); at != std::string::npos) probe.push_back(l.substr(at));
    EXPECT_EQ(probe, (std::vector<std::string>{"self-test: pointer is over the probe window",
                                               "self-test: received magnify 0.100, phase 0",
                                               "self-test: pointer is over the probe window"}))
        << run->text();
    return run;
  }

  static inline WaylandDesktop* desktop_ = nullptr;
  static inline LineProcess* terminal_ = nullptr;
  static inline LineProcess* viewer_ = nullptr;
  static inline Remote* remote_ = nullptr;
  static inline std::filesystem::path typed_;
  static inline Box red_, viewerBox_;
  // The host the test started last, whose log tells when it took the input sent.
  static inline LineProcess* host_ = nullptr;
  static inline std::string skip_;    // this machine cannot run the desktop
  static inline std::string failed_;  // it could, but the desktop did not start
  vztest::TempDir home_;
};

using WaylandHost = WaylandHostOn<false>;
using WaylandHostOnGnomeShell = WaylandHostOn<true>;
using WaylandHostOnGnomeShellScaled = WaylandHostOn<true, 200>;
using WaylandHostScaled = WaylandHostOn<false, 200>;
using WaylandHostScaledBesideOne = WaylandHostOn<false, 200, true>;
using WaylandHostFractional = WaylandHostOn<false, 150>;
using WaylandHostFractionalBesideOne = WaylandHostOn<false, 150, true>;

TEST_F(WaylandHost, StreamsTheDesktopAndTakesKeysClicksAndScrolling) { streamsAndTakesInput(); }

// The desktop users actually run: GNOME Shell (its login manager mocked).
TEST_F(WaylandHostOnGnomeShell, StreamsTheDesktopAndTakesKeysClicksAndScrolling) { streamsAndTakesInput(); }

// Text typed from the client: what the desktop's layout (US) has keys for is typed; a character
// it has none for is counted, the client is told, and the log says how many, never which.
TEST_F(WaylandHost, TextTheLayoutHasNoKeyForIsNamedToTheClientNeverLogged) {
  std::unique_ptr<LineProcess> h, c;
  ASSERT_NO_FATAL_FAILURE(textIntoTerminal(h, c, "ok\u00e9\n"));
  EXPECT_TRUE(vztest::waitUntil([&] { return readFile(typed_).ends_with("ok\n"); }, 10s))
      << "typed: " << readFile(typed_) << h->text();
  const auto notice = vztest::waitControl(*c, ControlMessage::Kind::notice, 10s);
  ASSERT_TRUE(notice) << h->text();
  EXPECT_NE(notice->as<HostNotice>().text.find("1 character"), std::string::npos) << notice->as<HostNotice>().text;
  EXPECT_EQ(notice->as<HostNotice>().untyped, "\u00e9");  // named to the client's user only
  EXPECT_TRUE(h->waitForText("input: 1 character could not be typed", 5s)) << h->text();
  EXPECT_EQ(h->text().find("\u00e9"), std::string::npos) << "the character reached the log";
}

// The compositor slowed down, as on a loaded machine: pinned to one core beside two busy loops
// for as long as this lives, its round trips take seconds.
class SlowCompositor {
 public:
  explicit SlowCompositor(const std::filesystem::path& dir) {
    std::ifstream(dir / "compositor.pid") >> pid_;
    if (pid_.empty()) return;
    const auto mask = vztest::run({"taskset", "-p", pid_});  // "pid N's current affinity mask: 3f"
    mask_ = mask.substr(mask.rfind(' ') + 1);
    while (!mask_.empty() && std::isspace(static_cast<unsigned char>(mask_.back()))) mask_.pop_back();
    // The last core this test may use, so that it stays within what the test was given.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return;
    int core = CPU_SETSIZE - 1;
    while (core > 0 && !CPU_ISSET(core, &cpus)) --core;
    const auto one = std::to_string(core);
    for (int i = 0; i < 2; ++i)
      loops_.emplace_back(std::vector<std::string>{"taskset", "-c", one, "sh", "-c", "while :; do :; done"});
    int status = -1;
    vztest::run({"taskset", "-a", "-pc", one, pid_}, {}, &status);  // every thread of it
    slowed_ = status == 0 && !mask_.empty();
  }
  ~SlowCompositor() {
    if (!mask_.empty()) vztest::run({"taskset", "-a", "-p", mask_, pid_});
  }
  bool slowed() const { return slowed_; }

 private:
  std::string pid_, mask_;
  std::list<LineProcess> loops_;
  bool slowed_ = false;
};

// With the compositor slowed down (its keyboard layout then takes seconds to read), text is typed
// as the layout has it, and what the layout has no key for is counted and named to the client:
// never lost without a word.
TEST_F(WaylandHost, TextIsTypedOrCountedWithTheCompositorSlowedDown) {
  SlowCompositor slow(desktop_->dir());
  ASSERT_TRUE(slow.slowed()) << "the compositor could not be pinned";
  const auto before = readFile(typed_);  // the suite's terminal, with what earlier tests typed
  std::unique_ptr<LineProcess> h, c;
  ASSERT_NO_FATAL_FAILURE(textIntoTerminal(h, c, "Ab1 \u00e9\u20ac\u00df \u00fc\n"));
  const auto notice = vztest::waitControl(*c, ControlMessage::Kind::notice, 60s);
  ASSERT_TRUE(notice) << h->text();
  // The desktop's layout (US, with the euro sign on a third level) has no key for the others.
  EXPECT_EQ(notice->as<HostNotice>().untyped, "\u00e9\u00df\u00fc") << h->text();
  EXPECT_TRUE(h->waitForText("input: 3 characters could not be typed", 5s)) << h->text();
  // Exactly what was typed: a key the compositor took the release of late would repeat.
  EXPECT_TRUE(vztest::waitUntil([&] { return readFile(typed_).ends_with("Ab1 \u20ac \n"); }, 60s))
      << "typed: " << readFile(typed_) << h->text();
  EXPECT_EQ(readFile(typed_), before + "Ab1 \u20ac \n") << h->text();
}

// The pen moves and clicks the pointer through the portal (no tablet device, which no grant
// would cover); a pinch is Control and the wheel, a swipe says why no overview opens; after the
// desktop's Stop nothing reaches it.
TEST_F(WaylandHost, ThePenPinchAndSwipesGoThroughThePortalAndNothingAfterAStop) {
  std::unique_ptr<LineProcess> h, c;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
  const auto welcome = hello(url, c, {"displays", "mouse", "pen"});
  ASSERT_TRUE(welcome) << h->text();
  ASSERT_EQ(welcome->features, (std::vector<std::string>{"displays", "mouse", "pen"}));
  auto send = [&](const ControlMessage& m) { c->write("send " + vztest::json(m)); };
  const int px = viewerBox_.x0 + 120, py = viewerBox_.y0 + 90;
  PenState pen;
  pen.sample.x = std::uint16_t(px * 65535 / remote_->width), pen.sample.y = std::uint16_t(py * 65535 / remote_->height);
  pen.inRange = true;
  auto at = [&](const std::string& l) {
    double x = -1, y = -1;
    const auto p = l.find("x, y: ");
    return p != std::string::npos && std::sscanf(l.c_str() + p, "x, y: %lf, %lf", &x, &y) == 2 &&
           std::abs(x - (px - viewerBox_.x0)) <= 3 && std::abs(y - (py - viewerBox_.y0)) <= 3;
  };
  auto from = viewer_->lines().size();
  send(ControlMessage::pen(pen));
  EXPECT_TRUE(viewer_->waitFor(at, 10s, from)) << viewer_->text() << h->text();
  pen.contact = true, pen.sample.pressure = 40000;
  send(ControlMessage::pen(pen));
  pen.contact = false;
  send(ControlMessage::pen(pen));
  EXPECT_TRUE(viewer_->waitForText("button: 272 (left), state: 0 (released)", 10s, from)) << viewer_->text();
  EXPECT_TRUE(h->waitForText("input: the pen moves and clicks the pointer only (", 1s)) << h->text();

  // Pinching out by a quarter is two wheel steps up (with Control held).
  from = viewer_->lines().size();
  for (auto [value, phase] : {std::pair{0.0, GesturePhase::began}, {0.25, GesturePhase::changed}, {0.0, GesturePhase::ended}})
    send(ControlMessage::gesture(GestureEvent{GestureEvent::Kind::zoom, value, phase}));
  EXPECT_TRUE(vztest::waitUntil(
      [&] {
        const auto lines = viewer_->lines();
        return std::count_if(lines.begin() + std::ptrdiff_t(from), lines.end(),
                             [](const std::string& l) { return l.find("discrete: -1") != l.npos; }) >= 2;
      },
      10s))
      << viewer_->text() << h->text();
  for (auto [value, phase] : {std::pair{0.0, GesturePhase::began}, {0.3, GesturePhase::changed}, {0.0, GesturePhase::ended}})
    send(ControlMessage::gesture(GestureEvent{GestureEvent::Kind::swipeVertical, value, phase}));
  EXPECT_TRUE(h->waitForText("input: swipe ", 10s)) << h->text();

  // The desktop's Stop: the pen moves nothing.
  auto env = vars();
  vztest::run({vztest::waylandTools + "/portal.sh", "close", desktop_->dir().string()}, env);
  ASSERT_TRUE(h->waitForText("permissions: the desktop's sharing session is not open", 15s)) << h->text();
  from = viewer_->lines().size();
  pen.sample.x = std::uint16_t((px + 40) * 65535 / remote_->width);
  send(ControlMessage::pen(pen));
  pen.contact = true;
  send(ControlMessage::pen(pen));
  pen.contact = false;
  send(ControlMessage::pen(pen));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(viewer_->waitForText("wl_pointer]", 1s, from)) << viewer_->text();
}

// The gesture self-test on this desktop asks for the sharing first; its verdicts then compare real
// pictures of the monitor (a failed grab reads -100 %), and each swipe says what came of it.
TEST_F(WaylandHost, TheGestureSelfTestJudgesSwipesFromPicturesOfTheMonitor) {
  const auto run = gestureSelfTest();
  // The overview's keys go to the compositor through the grant (plain mutter has no overview to
  // show, so the pictures judge them unchanged).
  EXPECT_EQ(run->count([](const std::string& l) { return l.find("input: swipe ") != l.npos && l.find("-> overview") != l.npos; }),
            4u)
      << run->text();
}

// The banner variant of the gesture self-test asks for the sharing first too, then looks for the
// banner where GNOME Shell shows it, at the top centre below its bar, in pictures of the monitor
// (a failed grab reads -1.0 %), and posts the swipe there through the grant.
TEST_F(WaylandHostOnGnomeShell, TheBannerSelfTestAsksForTheSharingAndLooksAtTheTopCentre) {
  auto answer = approver();
  Env env = desktop_->env();
  env.insert(env.end(), {{"XDG_CONFIG_HOME", (home_.path() / "config").string()}, {"QT_QPA_PLATFORM", "wayland"}});
  LineProcess run({VZ_VUZORUD, "--self-test-gestures", "notification", "--desktop", "wayland"}, env);
  ASSERT_EQ(run.wait(90s), 0) << run.text();
  EXPECT_TRUE(answer->waitForText("approved", 1s)) << answer->text();
  const auto lines = vztest::areaLines(run, "self-test: ");
  ASSERT_GE(lines.size(), 10u) << run.text();
  EXPECT_EQ(lines[0], "self-test: waiting for the desktop's sharing dialog");
  EXPECT_EQ(lines[1], "self-test: the desktop shares the screen");
  EXPECT_EQ(lines[3], "self-test: this desktop shows banners at the top centre of the main display; looking there");
  EXPECT_EQ(lines.back(), "self-test: done");
  std::size_t judged = 0;
  for (const auto& l : lines)
    if (l.find(" differs by ") != l.npos || l.find("no swipe: ") != l.npos) {
      ++judged;
      EXPECT_EQ(l.find("-1.0 %"), l.npos) << l;
    }
  EXPECT_EQ(judged, 4u) << run.text();
  // Both banners seen, the first gone by itself before the second was asked for, and the swipe
  // judged: GNOME Shell 43 takes no swipe on a banner and keeps one under the pointer.
  const auto from = [&](const std::string& start) {
    for (const auto& l : lines)
      if (l.rfind(start, 0) == 0) return l;
    return std::string();
  };
  const auto value = [](const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("by (-?[0-9]+\\.[0-9]) %")) ? std::stod(m[1]) : -100.0;
  };
  EXPECT_GE(value(from("self-test: banner shown, ")), 5.0) << run.text();
  EXPECT_EQ(from("self-test: no banner appeared"), "") << run.text();
  EXPECT_EQ(from("self-test: the first banner went by itself").empty(), false) << run.text();
  EXPECT_GE(value(from("self-test: second banner shown, ")), 5.0) << run.text();
  EXPECT_TRUE(std::regex_match(from("self-test: 1.2 s after the swipe"),
                               std::regex("self-test: 1\\.2 s after the swipe its place differs by [0-9.]+ % "
                                          "\\(banner still there\\)")))
      << run.text();
  EXPECT_TRUE(run.waitForText("self-test: posting two-finger swipe right on the banner", 0s)) << run.text();
  // The pointer goes onto the banner, below the bar in the middle.
  EXPECT_TRUE(run.waitForText("now at (960, 74)", 0s)) << run.text();
}

// On a HiDPI monitor the self-test measures the desktop as it is laid out (half the monitor's pixels
// in points) and pictures all of it; with no X server beside the compositor nothing tells a
// program GNOME's workspace, and the verdict says so rather than "no change".
TEST_F(WaylandHostOnGnomeShellScaled, TheGestureSelfTestMeasuresTheScaledMonitorAndSaysTheWorkspaceIsUntold) {
  const auto run = gestureSelfTest();
  EXPECT_TRUE(run->waitForText("self-test: main display 1440x900 points at (0, 0), 2880x1800 pixels", 1s)) << run->text();
  EXPECT_TRUE(run->waitForText("self-test: workspace not told by the desktop", 1s)) << run->text();
  EXPECT_FALSE(run->waitForText("(no change)", 0s)) << run->text();
}

// A monitor at twice its size on the desktop (a HiDPI laptop's): the client that has room for
// them gets its every pixel, never more, and a point sent lands where it is in the picture.
TEST_F(WaylandHostScaled, StreamsTheMonitorsOwnPixelsAndThePointerLandsExactly) {
  std::unique_ptr<LineProcess> h;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
  ASSERT_EQ(std::pair(remote_->width, remote_->height), std::pair(1440, 900)) << "the desktop is not scaled";
  for (const auto& [w, hh] : std::vector<std::pair<int, int>>{{2880, 1800}, {3840, 2400}}) {
    auto c = vztest::testClient(url, "Desk");
    c->write("send " + vztest::hello("Desk", {"displays", "mouse"}, w, hh));
    auto welcome = vztest::waitControl(*c, ControlMessage::Kind::welcome, 20s);
    ASSERT_TRUE(welcome) << h->text();
    const auto& stream = welcome->as<HostWelcome>().stream;
    EXPECT_EQ(std::to_string(stream.width) + "x" + std::to_string(stream.height), "2880x1800")
        << "for a client of " << w << "x" << hh;
    ASSERT_TRUE(c->waitForText("decoded ", 20s)) << h->text();
    // The terminal's red where it is, in the stream's pixels.
    std::array<double, 3> red{};
    EXPECT_TRUE(vztest::waitUntil(
        [&] {
          red = vztest::probe(*c, 2 * red_.x0 + 40, 2 * red_.y0 + 40, 2 * red_.width() - 80, 2 * red_.height() - 80);
          return red[2] > 190 && red[1] < 128;
        },
        15s))
        << "Cb " << red[1] << " Cr " << red[2];
    if (w > 2880) break;
    // Every point of the picture lands there, in the desktop's own (logical) coordinates.
    pointsLandWithinAPixel(*c, *h, 2.0);
  }
}

// A HiDPI client's own display: made at the client's pixels and scale, listed in the desktop's
// points, and every point of it lands where the client pointed.
TEST_F(WaylandHostScaled, TheClientsOwnDisplayIsListedAndAddressedInTheDesktopsPoints) {
  std::unique_ptr<LineProcess> h, c;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
  ASSERT_TRUE(hello(url, c, {"displays", "mouse", "virtualDisplay"})) << h->text();
  ASSERT_TRUE(c->waitForText("decoded ", 20s)) << h->text();
  std::size_t at = c->lines().size();
  c->write("send " + vztest::json(ControlMessage::viewport(Viewport{1920, 1200, 2.0, "window"})));
  c->write("send " + vztest::json(ControlMessage::virtualDisplay(VirtualDisplayState{true, std::nullopt})));
  const auto state = vztest::waitControl(*c, ControlMessage::Kind::virtualDisplay, 30s, at);
  ASSERT_TRUE(state) << h->text();
  ASSERT_TRUE(state->as<VirtualDisplayState>().enabled) << state->as<VirtualDisplayState>().reason.value_or("")
                                                        << h->text();
  // The list that names it the streamed display, at its size on the desktop.
  std::optional<DisplayList> list;
  ASSERT_TRUE(c->waitFor(
      [&](const std::string& l) {
        if (!startsWith(l, "control ") || l.find("\"t\":\"displays\"") == l.npos) return false;
        const auto body = l.substr(8);
        list = ControlMessage::decode(Bytes(body.begin(), body.end())).as<DisplayList>();
        return std::any_of(list->displays.begin(), list->displays.end(),
                           [&](const DisplayInfo& d) { return d.id == list->current && d.isVirtual(); });
      },
      20s, at))
      << h->text();
  const auto own = std::find_if(list->displays.begin(), list->displays.end(),
                                [&](const DisplayInfo& d) { return d.id == list->current; });
  EXPECT_EQ(std::pair(own->width, own->height), std::pair(960.0, 600.0)) << h->text();
  pointsLandWithinAPixel(*c, *h, 2.0, 1, std::pair(960, 600));
}

// A HiDPI monitor beside an ordinary one, and monitors at the fractional scale the desktop's
// settings offer, alone and beside an ordinary one: every point of the scaled one is reached.
TEST_F(WaylandHostFractional, EveryPointOfTheScaledMonitorLandsWithinAPixel) { everyPointLands(); }
TEST_F(WaylandHostScaledBesideOne, EveryPointOfTheScaledMonitorLandsWithinAPixel) { everyPointLands(); }
TEST_F(WaylandHostFractionalBesideOne, EveryPointOfTheScaledMonitorLandsWithinAPixel) { everyPointLands(); }

// The desk's user moves the pointer between two of the client's points: the desktop tells no
// pointer position, yet each point lands where the client pointed.
TEST_F(WaylandHostScaled, EveryPointLandsAfterAHandOnTheDesksMouse) { everyPointLands(true); }
TEST_F(WaylandHostFractional, EveryPointLandsAfterAHandOnTheDesksMouse) { everyPointLands(true); }

// A drag across the part of the scaled monitor the desktop's absolute motion does not reach, with
// the desk's mouse moved in its middle: the drop lands where the client let go.
TEST_F(WaylandHostScaled, TheDropOfADragLandsWhereTheClientLetGoThoughTheDesksMouseMovedInIt) {
  std::unique_ptr<LineProcess> h, c;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
  ASSERT_TRUE(hello(url, c)) << h->text();
  LineProcess log({"/usr/bin/python3", vztest::waylandTools + "/pointer_log.py", "0"}, desktop_->env());
  ASSERT_TRUE(log.waitForText("shown ", 20s)) << log.text();
  DatagramSequencer seq;
  const auto point = [&](double u, double v) {
    c->write("datagram " + vztest::hex(seq.make(datagram::PointerAbsolute{NormalizedPoint::fromFractions(u, v)}).encoded()));
  };
  // Within a pixel (half a point) of (u, v) of the monitor's 1440x900 points.
  const auto near = [](const std::string& l, const char* kind, double u, double v) {
    double x = -1, y = -1;
    return std::sscanf(l.c_str(), (std::string(kind) + " %lf %lf").c_str(), &x, &y) == 2 &&
           std::abs(x - u * 1440) <= 0.5 && std::abs(y - v * 900) <= 0.5;
  };
  const auto reach = [&](double u, double v) {
    const auto from = log.lines().size();
    point(u, v);
    return log.waitFor([&](const std::string& l) { return near(l, "at", u, v); }, 10s, from).has_value();
  };
  const auto button = [&](bool down) {
    c->write("send " + vztest::json(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::left, down, 1, {}})));
  };
  // The window is in place once a point lands on it.
  ASSERT_TRUE(vztest::waitUntil([&] { return reach(0.3, 0.2) || reach(0.31, 0.2); }, 20s)) << log.text() << h->text();
  auto from = log.lines().size();
  button(true);
  ASSERT_TRUE(log.waitFor([](const std::string& l) { return startsWith(l, "down "); }, 10s, from)) << log.text();
  ASSERT_TRUE(reach(0.6, 0.6)) << log.text() << h->text();
  from = log.lines().size();
  ASSERT_EQ((*remote_)("move 400 400"), "moved");
  ASSERT_TRUE(log.waitFor([](const std::string& l) { return startsWith(l, "at "); }, 10s, from)) << log.text();
  point(0.8, 0.7);
  std::this_thread::sleep_for(300ms);  // the move's while, as a user's drag takes
  from = log.lines().size();
  button(false);
  EXPECT_TRUE(log.waitFor([&](const std::string& l) { return near(l, "up", 0.8, 0.7); }, 10s, from))
      << "the drop is not at (1152, 630)\n" << log.text() << h->text();
}

TEST_F(WaylandHost, VirtualDisplayIsMadeAtTheClientsSizeStreamedAndRemovedWithTheSession) {
  virtualDisplayFollowsTheClient();
}
TEST_F(WaylandHostOnGnomeShell, VirtualDisplayIsMadeAtTheClientsSizeStreamedAndRemovedWithTheSession) {
  virtualDisplayFollowsTheClient();
}
// The user's Stop in GNOME Shell's top bar, in both of its layouts.
TEST_F(WaylandHostOnGnomeShell, TheTopBarStopEndsTheSharingWithTheClientsOwnDisplayUp) { topBarStopEndsEverything(); }
TEST_F(WaylandHostOnGnomeShellScaled, TheTopBarStopEndsTheSharingWithTheClientsOwnDisplayUp) {
  topBarStopEndsEverything();
}

// Twenty quick offs and ons of the client's own display on GNOME Shell: the compositor lives
// through them all, no display is ever named after (or listed as) a monitor taken away, and at the
// end the client's display streams, the only one the compositor made. A compositor that died is a
// fault, not a flake: the test's retries fail too.
TEST_F(WaylandHostOnGnomeShell, QuickOffsAndOnsOfTheClientsOwnDisplayNeverCrashTheDesktop) {
  MadeSession s;
  ASSERT_NO_FATAL_FAILURE(madeDisplayShown(s));
  auto& h = s.host;
  auto& c = s.client;
  const int compositor = std::stoi(readFile(desktop_->dir() / "compositor.pid"));
  auto ownDisplay = [&](bool on) {
    c->write("send " + vztest::json(ControlMessage::virtualDisplay(VirtualDisplayState{on, std::nullopt})));
  };
  for (int i = 0; i < 20; ++i) {
    const auto at = c->lines().size();
    ownDisplay(false);
    std::this_thread::sleep_for(200ms);  // the user's quick second click
    ownDisplay(true);
    const auto on = waitControlWhere<VirtualDisplayState>(
        *c, ControlMessage::Kind::virtualDisplay, [](const VirtualDisplayState& v) { return v.enabled; }, at);
    if (::kill(compositor, 0) != 0) {
      vztest::recordFault("the compositor died at toggle " + std::to_string(i));
      FAIL() << "the compositor died at toggle " << i << "\n" << h->text();
    }
    ASSERT_TRUE(on) << "toggle " << i << "\n" << c->text() << h->text();
  }
  const auto at = c->lines().size();
  EXPECT_TRUE(c->waitFor([](const std::string& l) { return startsWith(l, "frame ") && l.find(" 1000 700 ") != l.npos; },
                         20s, at))
      << c->text() << h->text();
  EXPECT_EQ(h->count([](const std::string& l) { return l.find("(Made monitor)") != std::string::npos; }), 0u)
      << h->text();
  EXPECT_EQ(c->count([](const std::string& l) {
    return startsWith(l, "control ") && l.find("\"Made monitor\"") != std::string::npos;
  }),
            0u)
      << c->text();
  const auto made = [](const std::string& layout) {
    std::size_t n = 0;
    for (auto at = layout.find("'1000x700@"); at != std::string::npos; at = layout.find("'1000x700@", at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(vztest::waitUntil([&] { return made(layout()) == 1; }, 10s)) << layout();
}

// The client's own display at twice its pixels a point, turned off and on again with gaps before,
// around and past the host's keep of it (3 s): each time it comes back made at its full pixels, the
// Shell lives through all of it, and its log never says a stream source it freed is still reached
// (which the pointer's moves on the display would show). A Shell that died is a fault, not a
// flake: the test's retry fails too.
TEST_F(WaylandHostOnGnomeShellScaled, TheClientsOwnDisplayTurnedOffAndOnAtAnyGapComesBackWhole) {
  const auto shellLog = desktop_->dir() / "compositor.log";
  const std::size_t logFrom = readFile(shellLog).size();
  MadeSession s;
  ASSERT_NO_FATAL_FAILURE(madeDisplay(s, Viewport{1920, 1200, 2.0, "window"}));
  auto& h = s.host;
  auto& c = s.client;
  const int compositor = std::stoi(readFile(desktop_->dir() / "compositor.pid"));
  const auto fullPixels = [](const std::string& l) { return startsWith(l, "frame ") && l.find(" 1920 1200 ") != l.npos; };
  ASSERT_TRUE(c->waitFor(fullPixels, 20s, s.at)) << c->text() << h->text();
  DatagramSequencer seq;
  const auto pointAround = [&] {
    for (double u : {0.3, 0.6, 0.8})
      c->write("datagram " + vztest::hex(seq.make(datagram::PointerAbsolute{NormalizedPoint::fromFractions(u, 1 - u)})
                                             .encoded()));
  };
  const std::vector<std::pair<std::chrono::milliseconds, int>> gaps{
      {200ms, 2}, {2500ms, 1}, {3200ms, 1}, {3500ms, 1}, {4000ms, 1}};
  for (const auto& [gap, times] : gaps)
    for (int i = 0; i < times; ++i) {
      const std::string toggle = "the toggle after " + std::to_string(gap.count()) + " ms off (" + std::to_string(i + 1) + ")";
      pointAround();
      const auto at = c->lines().size();
      const auto hostAt = h->lines().size();
      c->write("send " + vztest::json(ControlMessage::virtualDisplay(VirtualDisplayState{false, std::nullopt})));
      std::this_thread::sleep_for(gap);
      c->write("send " + vztest::json(ControlMessage::virtualDisplay(VirtualDisplayState{true, std::nullopt})));
      const auto on = waitControlWhere<VirtualDisplayState>(
          *c, ControlMessage::Kind::virtualDisplay, [](const VirtualDisplayState& v) { return v.enabled; }, at);
      if (::kill(compositor, 0) != 0) {
        vztest::recordFault("GNOME Shell died at " + toggle);
        FAIL() << "GNOME Shell died at " << toggle << "\n" << readFile(shellLog).substr(logFrom) << h->text();
      }
      ASSERT_TRUE(on) << toggle << "\n" << c->text() << h->text();
      EXPECT_TRUE(c->waitFor(fullPixels, 20s, at)) << toggle << "\n" << c->text() << h->text();
      std::string started;
      const std::string made = "display capture started: display " + std::to_string(0x4b555631) + " ";
      h->waitFor([&](const std::string& l) { return l.find(made) != l.npos && !(started = l).empty(); }, 5s, hostAt);
      EXPECT_NE(started.find("-> 1920x1200 px"), std::string::npos) << toggle << ": " << started << "\n" << h->text();
      if (HasFailure()) return;
    }
  pointAround();
  std::this_thread::sleep_for(500ms);  // the moves' while: a freed source would be reached in it
  const std::string shell = readFile(shellLog).substr(logFrom);
  EXPECT_EQ(shell.find("invalid unclassed pointer in cast"), std::string::npos) << shell;
}

TEST_F(WaylandHost, TheMadeDisplayOfAStillScreenShowsEachNewSizeOfTheClientsWindow) {
  madeDisplayOfAStillScreenShowsEachNewSize();
}

// The pen as the pointer, a pinch and swipes on GNOME Shell, all through the sharing grant: the
// pen moves and clicks in the event viewer, a pinch is Control with wheel steps there, a swipe up
// opens the shell's overview (the viewer loses the keyboard) and a swipe down closes it, swipes
// sideways go to the next workspace and back. Once the user stopped the sharing, a pen stroke
// reaches nothing.
TEST_F(WaylandHostOnGnomeShell, PenPinchAndSwipesGoThroughTheGrantAndNothingAfterAStop) {
  std::unique_ptr<LineProcess> h;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
  std::unique_ptr<LineProcess> c;
  const auto welcome = hello(url, c, {"displays", "mouse", "pen"});
  ASSERT_TRUE(welcome) << h->text();
  ASSERT_EQ(welcome->features, (std::vector<std::string>{"displays", "mouse", "pen"})) << h->text();
  ASSERT_TRUE(c->waitForText("decoded ", 20s)) << h->text();

  auto penAt = [&](int x, int y, bool contact) {
    PenState pen;
    pen.sample.x = std::uint16_t(std::lround(x * 65535.0 / remote_->width));
    pen.sample.y = std::uint16_t(std::lround(y * 65535.0 / remote_->height));
    pen.sample.pressure = contact ? 40000 : 0;
    pen.inRange = true;
    pen.contact = contact;
    c->write("send " + vztest::json(ControlMessage::pen(pen)));
  };
  auto pointerAt = [&](int x, int y) {
    return [=](const std::string& l) {
      double vx = -1, vy = -1;
      const auto at = l.find("x, y: ");
      return at != std::string::npos && std::sscanf(l.c_str() + at, "x, y: %lf, %lf", &vx, &vy) == 2 &&
             std::abs(vx - (x - viewerBox_.x0)) <= 3 && std::abs(vy - (y - viewerBox_.y0)) <= 3;
    };
  };
  const int px = viewerBox_.x0 + 120, py = viewerBox_.y0 + 90;
  auto from = viewer_->lines().size();
  penAt(px, py, false);
  EXPECT_TRUE(viewer_->waitFor(pointerAt(px, py), 10s, from)) << viewer_->text() << h->text();
  penAt(px, py, true);
  penAt(px, py, false);
  EXPECT_TRUE(viewer_->waitForText("button: 272 (left), state: 1 (pressed)", 10s, from)) << viewer_->text();
  EXPECT_TRUE(viewer_->waitForText("button: 272 (left), state: 0 (released)", 10s, from)) << viewer_->text();
  EXPECT_TRUE(h->waitForText("input: the pen moves and clicks the pointer only (the desktop takes remote input only "
                             "through its sharing grant, which has no pen)",
                             1s))
      << h->text();

  // The click gave the viewer the keyboard: a pinch out by a quarter is Control held over two
  // wheel steps up.
  from = viewer_->lines().size();
  auto gesture = [&](GestureEvent::Kind kind, std::vector<double> changes) {
    c->write("send " + vztest::json(ControlMessage::gesture(GestureEvent{kind, 0, GesturePhase::began})));
    for (double v : changes)
      c->write("send " + vztest::json(ControlMessage::gesture(GestureEvent{kind, v, GesturePhase::changed})));
    c->write("send " + vztest::json(ControlMessage::gesture(GestureEvent{kind, 0, GesturePhase::ended})));
  };
  gesture(GestureEvent::Kind::zoom, {0.25});
  EXPECT_TRUE(viewer_->waitForText("sym: Control_L", 10s, from)) << viewer_->text() << h->text();
  EXPECT_TRUE(viewer_->waitFor(
      [&](const std::string& l) { return l.find("discrete: -1") != std::string::npos; }, 10s, from))
      << viewer_->text();

  // Up opens the overview, which takes the keyboard; down closes it and gives it back.
  from = viewer_->lines().size();
  gesture(GestureEvent::Kind::swipeVertical, {0.4});
  EXPECT_TRUE(h->waitForText("input: swipe up -> overview of all windows on", 5s)) << h->text();
  EXPECT_TRUE(viewer_->waitForText("wl_keyboard] leave", 10s, from)) << viewer_->text() << h->text();
  std::this_thread::sleep_for(1s);  // the shell takes no key while its overview is still opening
  from = viewer_->lines().size();
  gesture(GestureEvent::Kind::swipeVertical, {-0.4});
  EXPECT_TRUE(viewer_->waitForText("wl_keyboard] enter", 10s, from)) << viewer_->text() << h->text();

  // Left brings the shell's next (empty) workspace, where the viewer is not; right brings it back.
  std::this_thread::sleep_for(1s);
  from = viewer_->lines().size();
  gesture(GestureEvent::Kind::swipeHorizontal, {-0.5});
  EXPECT_TRUE(viewer_->waitForText("wl_keyboard] leave", 10s, from)) << viewer_->text() << h->text();
  std::this_thread::sleep_for(1s);
  from = viewer_->lines().size();
  gesture(GestureEvent::Kind::swipeHorizontal, {0.5});
  EXPECT_TRUE(viewer_->waitForText("wl_keyboard] enter", 10s, from)) << viewer_->text() << h->text();

  // The user's Stop ends the grant: the pen moves and clicks nothing.
  vztest::run({vztest::waylandTools + "/portal.sh", "close", desktop_->dir().string()}, vars());
  ASSERT_TRUE(h->waitForText("waits for the host's user to share again: the desktop", 15s)) << h->text();
  from = viewer_->lines().size();
  const int qx = viewerBox_.x0 + 40, qy = viewerBox_.y0 + 30;
  penAt(qx, qy, false);
  penAt(qx, qy, true);
  penAt(qx, qy, false);
  std::this_thread::sleep_for(2s);  // the while is the point: nothing arrives in it
  EXPECT_FALSE(viewer_->waitFor(
      [](const std::string& l) { return l.find("x, y: ") != std::string::npos || l.find("button: ") != std::string::npos; },
      0s, from))
      << viewer_->text();
}

// Over the real transport: QUIC through the rendezvous service, the client paired from the link
// in the host's status window.
TEST_F(WaylandHost, StreamsTheDesktopOverQuic) {
  vztest::ServiceProcess service;
  std::unique_ptr<vztest::HostProcess> running;
  ASSERT_NO_FATAL_FAILURE(pairingHost(service, running));
  auto& h = *running;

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
// (it does not renegotiate a stream's size), as the user's Stop does, and nothing tells the two
// apart. The sharing stays ended: the client is streamed the waiting picture with the reason, no
// dialog comes up and nothing is shared unasked, nor when a client connects anew.
TEST_F(WaylandHost, ATurnEndsTheSharingUntilTheUserSharesAgain) {
  Streaming run;
  ASSERT_NO_FATAL_FAILURE(stream(run));
  auto& [answer, h, c] = run;
  struct Upright {
    ~Upright() {
      // The other tests of this desktop find it as it was.
      if (remote_->height > remote_->width && rotate(0)) findWindows();
    }
  } upright;
  const auto at = c->lines().size();
  ASSERT_TRUE(rotate(1)) << "the compositor did not turn its monitor";
  const auto waiting = [](const StreamDescription& d) { return d.source == "waiting-for-approval"; };
  EXPECT_TRUE(waitControlWhere<StreamDescription>(*c, ControlMessage::Kind::streamChanged, waiting, at)) << h->text();
  EXPECT_TRUE(h->waitForText("waits for the host's user to share again: the desktop", 15s))
      << h->text();

  // A client that comes now is welcomed to the waiting picture; the desktop is not asked again.
  std::unique_ptr<LineProcess> again;
  const auto welcome = hello(link(*h), again);
  ASSERT_TRUE(welcome) << h->text();
  EXPECT_EQ(welcome->stream.source, "waiting-for-approval") << h->text();
  std::this_thread::sleep_for(3s);  // the while is the point: nothing is shared in it
  EXPECT_EQ(h->count([](const std::string& l) { return l.find("permissions: the desktop shares") != std::string::npos; }),
            1u)
      << h->text();
  EXPECT_EQ(h->count([](const std::string& l) { return l.find("permissions: asking the desktop") != std::string::npos; }),
            1u)
      << h->text();
}

// The desktop's Stop while no client is connected (GNOME's portal closes the session on its side
// and tells the host nothing): the host sees the sharing end when it happens, and the next client
// is welcomed to the waiting picture with no input it could post.
TEST_F(WaylandHost, AStopWithNoClientConnectedIsSeenAtOnceAndTheNextWelcomeSaysSo) {
  std::unique_ptr<LineProcess> h;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
  int status = -1;
  vztest::run({vztest::waylandTools + "/portal.sh", "close", desktop_->dir().string()}, vars(), &status);
  ASSERT_EQ(status, 0) << "the portal's backend had no session to close";
  EXPECT_TRUE(h->waitForText("permissions: the desktop's sharing session is not open: ", 10s)) << h->text();
  std::unique_ptr<LineProcess> next;
  const auto welcome = hello(url, next);
  ASSERT_TRUE(welcome) << h->text();
  EXPECT_EQ(welcome->stream.source, "waiting-for-approval") << h->text();
  EXPECT_EQ(welcome->inputMode, "untrusted") << h->text();
}

// A monitor plugged in while a client watches (or one another program made) is no part of what
// the user approved: it is not shared and not listed (the log says so), while the monitor shared
// goes on streaming and taking input.
TEST_F(WaylandHost, AMonitorPluggedInLaterIsNotSharedUnasked) {
  Streaming run;
  ASSERT_NO_FATAL_FAILURE(stream(run));
  auto& [answer, h, c] = run;
  const auto at = c->lines().size();
  struct Unplug {
    ~Unplug() { (*remote_)("unplug", 30s); }  // the other tests of this desktop find one monitor
  } unplug;
  ASSERT_EQ((*remote_)("add 1280x720", 30s), "added");
  EXPECT_TRUE(h->waitForText("is not shared: the user did not approve it at the desktop's sharing dialog", 15s))
      << h->text();
  EXPECT_FALSE(waitControlWhere<DisplayList>(
      *c, ControlMessage::Kind::displays, [](const DisplayList& l) { return l.displays.size() > 1; }, at))
      << "the new monitor was shared unasked\n" << h->text();
  DatagramSequencer seq;
  typeIntoTerminal(*c, seq, {{0x12, false}, {0x0e, false}, {0x28, false}});  // o, k, Enter
  EXPECT_TRUE(vztest::waitUntil(typedOk, 10s)) << "typed: " << readFile(typed_) << h->text();
  redAtItsPlace(*c);
}

// A paired device holds the main session on the first monitor and adds an extra-display session
// for a second one: both stream at once from the one shared capture, each at its monitor's size,
// and the extra session's pointer lands on its own monitor.
TEST_F(WaylandHost, AnExtraDisplaySessionStreamsTheSecondMonitorBesideTheMainOne) {
  // Both monitors are there when the user approves the sharing of them.
  struct Unplug {
    ~Unplug() { (*remote_)("unplug", 30s); }  // the other tests of this desktop find one monitor
  } unplug;
  ASSERT_EQ((*remote_)("add 1280x720", 30s), "added");
  vztest::ServiceProcess service;
  std::unique_ptr<vztest::HostProcess> running;
  ASSERT_NO_FATAL_FAILURE(pairingHost(service, running, 2));
  auto& h = *running;

  vztest::TempDir device;
  std::unique_ptr<LineProcess> c;
  const auto welcome = hello(h.link, c, {"displays", "mouse", "extraDisplays"}, {"--identity", device.path().string()});
  ASSERT_TRUE(welcome) << (c ? c->text() : "") << h->text();
  EXPECT_EQ(welcome->features, (std::vector<std::string>{"displays", "mouse", "extraDisplays"}));
  ASSERT_TRUE(c->waitForText("decoded ", 20s)) << h->text();

  const std::size_t at = 0;
  const auto two = waitControlWhere<DisplayList>(
      *c, ControlMessage::Kind::displays, [](const DisplayList& l) { return l.displays.size() == 2; }, at);
  ASSERT_TRUE(two) << h->text();
  // The main session on the first monitor, which shows the terminal.
  std::optional<DisplayInfo> first, second;
  for (const auto& d : two->displays) (d.width == 1280 ? second : first) = d;
  ASSERT_TRUE(first && second) << h->text();
  if (two->current != first->id) {
    const auto from = c->lines().size();
    c->write("send " + vztest::json(ControlMessage::selectDisplay(first->id)));
    ASSERT_TRUE(waitControlWhere<StreamDescription>(
        *c, ControlMessage::Kind::streamChanged, [](const StreamDescription& d) { return d.desktopWidth == 1920; }, from))
        << h->text();
  }

  // The same device, by the host it paired with, asks for the second monitor.
  auto extra = vztest::testClient("saved", "Desk", {"--identity", device.path().string()});
  extra->write("send " + vztest::hello("Desk", {"displays", "mouse"}, 1280, 720, second->id));
  const auto added = vztest::waitControl(*extra, ControlMessage::Kind::welcome, 20s);
  ASSERT_TRUE(added) << extra->text() << h->text();
  EXPECT_EQ(added->as<HostWelcome>().stream.source, "display");
  EXPECT_EQ(added->as<HostWelcome>().stream.desktopWidth, 1280);
  EXPECT_EQ(added->as<HostWelcome>().stream.desktopHeight, 720);

  // Both stream, at once, each its own monitor: the main one still shows the terminal's red.
  const auto size = [](int w, int h) {
    return [s = " " + std::to_string(w) + " " + std::to_string(h) + " "](const std::string& l) {
      return startsWith(l, "frame ") && l.find(s) != std::string::npos;
    };
  };
  ASSERT_TRUE(extra->waitFor(size(1280, 720), 20s)) << extra->text() << h->text();
  ASSERT_TRUE(extra->waitForText("decoded ", 20s)) << h->text();
  const auto mainAt = c->lines().size();
  DatagramSequencer seq;
  typeIntoTerminal(*c, seq, {{0x12, false}, {0x0e, false}, {0x28, false}});  // o, k, Enter
  EXPECT_TRUE(vztest::waitUntil(typedOk, 10s)) << "typed: " << readFile(typed_) << h->text();
  EXPECT_TRUE(c->waitFor(size(remote_->width, remote_->height), 20s, mainAt)) << h->text();
  redAtItsPlace(*c);

  // The extra session's pointer goes onto the second monitor: its client sees the cursor where it
  // put it, the main one sees it leave its picture.
  const auto cursorAt = [](LineProcess& client, std::size_t from, const std::function<bool(const datagram::CursorPosition&)>& wanted) {
    return client.waitFor(
        [&](const std::string& l) {
          if (!startsWith(l, "datagram ")) return false;
          const auto d = Datagram::decode(vztest::unhex(l.substr(9)));
          const auto* p = d ? std::get_if<datagram::CursorPosition>(&d->message) : nullptr;
          return p && wanted(*p);
        },
        10s, from);
  };
  const auto extraAt = extra->lines().size(), mainCursorAt = c->lines().size();
  DatagramSequencer extraSeq;
  extra->write("datagram " +
               vztest::hex(extraSeq.make(datagram::PointerAbsolute{NormalizedPoint::fromFractions(0.25, 0.75)}).encoded()));
  EXPECT_TRUE(cursorAt(*extra, extraAt, [](const datagram::CursorPosition& p) {
    return p.visible && std::abs(p.point.fractionX() - 0.25) < 0.02 && std::abs(p.point.fractionY() - 0.75) < 0.02;
  })) << extra->text() << h->text();
  EXPECT_TRUE(cursorAt(*c, mainCursorAt, [](const datagram::CursorPosition& p) { return !p.visible; })) << h->text();
  EXPECT_FALSE(extra->waitForText("closed ", 0s)) << extra->text();
  EXPECT_FALSE(c->waitForText("closed ", 0s)) << c->text();
}

TEST_F(WaylandHost, ARefusedApprovalIsThePermissionStateAndNoDesktopIsStreamed) {
  auto answer = approver(true);
  auto h = host();
  const auto url = link(*h);
  ASSERT_FALSE(url.empty()) << h->text();
  ASSERT_TRUE(answer->waitForText("refused", 30s)) << answer->text() << h->text();
  EXPECT_TRUE(h->waitForText(
      "permissions: the desktop did not grant what was asked (to share the screen and allow remote interaction): the "
      "sharing was refused at the desktop's dialog",
      15s))
      << h->text();
  std::unique_ptr<LineProcess> c;
  auto welcome = hello(url, c, {"displays", "mouse", "clipboard"});
  ASSERT_TRUE(welcome) << h->text();
  EXPECT_EQ(welcome->stream.source, "test-pattern") << "never the desktop, never black";
  EXPECT_TRUE(h->waitForText("session: display capture failed: Screen Recording permission is not granted", 5s))
      << h->text();
  EXPECT_EQ(welcome->inputMode, "untrusted");
  // Nor is the desktop's clipboard lent without the approval.
  EXPECT_EQ((*remote_)("copy copied after the refusal"), "copied");
  EXPECT_FALSE(vztest::waitControl(*c, ControlMessage::Kind::clipboard, 3s)) << h->text();
}

// A client that comes while the sharing dialog is still up is welcomed at once and answered,
// streamed the picture that says the host waits for approval, and then the desktop once the
// user approved.
TEST_F(WaylandHost, AClientIsWelcomedWhileTheSharingDialogIsUpAndGetsTheDesktopOnceApproved) {
  auto h = host();
  const auto url = link(*h);
  ASSERT_FALSE(url.empty()) << h->text();
  std::unique_ptr<LineProcess> c;
  const auto asked = std::chrono::steady_clock::now();
  const auto welcome = hello(url, c);
  ASSERT_TRUE(welcome) << h->text();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << h->text();
  EXPECT_EQ(welcome->stream.source, "waiting-for-approval");
  EXPECT_TRUE(c->waitForText("decoded ", 20s)) << h->text();
  c->write("send " + vztest::json(ControlMessage::ping(ClockPing{7, 0})));
  EXPECT_TRUE(vztest::waitControl(*c, ControlMessage::Kind::pong, 5s)) << h->text();

  auto answer = approver();
  ASSERT_TRUE(answer->waitForText("approved", 30s)) << answer->text() << h->text();
  EXPECT_TRUE(c->waitFor(
      [](const std::string& l) {
        return startsWith(l, "control ") && l.find("\"t\":\"stream\"") != std::string::npos &&
               l.find("\"source\":\"display\"") != std::string::npos;
      },
      30s))
      << c->text() << h->text();
}

TEST_F(WaylandHost, OneApprovalServesSessionAfterSessionAndTheDesktopComesBackAfterThePortalWentAway) {
  std::unique_ptr<LineProcess> h;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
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
  vztest::run({vztest::waylandTools + "/portal.sh", "stop", desktop_->dir().string()}, vars());
  vztest::run({vztest::waylandTools + "/portal.sh", "start", desktop_->dir().string()}, vars());
  ASSERT_TRUE(again->waitForText("approved", 40s)) << again->text() << h->text();
  EXPECT_TRUE(vztest::waitUntil(
      [&] { return c->count([](const std::string& l) { return startsWith(l, "decoded "); }) > decoded; }, 30s))
      << h->text();
}

// What an application plays reaches the client through PipeWire's PulseAudio server, whole and at
// its pitch.
TEST_F(WaylandHost, AnApplicationsSoundReachesTheClientThroughPipeWire) {
  if (!vztest::haveProgram("pipewire-pulse") || !vztest::haveProgram("pacat"))
    GTEST_SKIP() << "pipewire-pulse or pacat is not installed";
  std::unique_ptr<LineProcess> h;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
  vztest::TempDir dir;
  const auto received = (dir / "received.raw").string();
  std::unique_ptr<LineProcess> c;
  auto welcome = hello(url, c, {"audio"}, {"--quiet-frames", "--sound", received});
  ASSERT_TRUE(welcome) << h->text();
  ASSERT_EQ(welcome->features, (std::vector<std::string>{"audio"})) << h->text();
  c->write("send " + vztest::json(ControlMessage::audio(true)));
  ASSERT_TRUE(h->waitForText("session: this computer's sound on", 10s)) << h->text();

  // 1.5 s of a 1 kHz sine at half scale, played to the desktop's default output.
  const auto played = (dir / "tone.raw").string();
  vztest::writeStereoTone(played, 1000, 1.5, 16384);
  int status = -1;
  const auto out =
      vztest::run({"pacat", "--playback", "--raw", "--rate=48000", "--channels=2", "--format=s16le", played}, vars(),
                  &status);
  ASSERT_EQ(status, 0) << out;
  auto channels = c->waitForText("sound ", 5s);
  ASSERT_TRUE(channels) << c->text() << h->text();
  const int n = std::stoi(channels->substr(6));
  const auto heard = vztest::settledTone(received, n);
  EXPECT_NEAR(heard.seconds, 1.5, 0.1) << "loud from " << heard.first << " to " << heard.last << " of " << heard.samples;
  EXPECT_NEAR(heard.hz, 1000, 20);
  EXPECT_NEAR(heard.peak, 16384, 3000);
}

// The client's microphone plays into an output made on PipeWire's PulseAudio server (a null sink,
// whose monitor applications record as a microphone).
TEST_F(WaylandHost, TheClientsMicrophoneIsPlayedIntoAnOutputOfPipeWire) {
  if (!vztest::haveProgram("pipewire-pulse") || !vztest::haveProgram("parec"))
    GTEST_SKIP() << "pipewire-pulse or parec is not installed";
  const auto module = vztest::run({"pactl", "load-module", "module-null-sink", "sink_name=vzmic",
                                   "sink_properties=device.description=Virtual-Microphone"},
                                  vars());
  ASSERT_FALSE(module.empty());
  std::unique_ptr<LineProcess> h;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(approvedHost(h, url, {"--mic-device", "Virtual-Microphone"}));
  std::unique_ptr<LineProcess> c;
  auto welcome = hello(url, c, {"mic"}, {"--quiet-frames"});
  ASSERT_TRUE(welcome) << h->text();
  ASSERT_EQ(welcome->features, (std::vector<std::string>{"mic"})) << h->text();

  vztest::TempDir dir;
  const auto raw = (dir / "played.raw").string();
  vztest::Tone tone;
  {
    vztest::Process rec({"parec", "--latency-msec=20", "-d", "vzmic.monitor", "--raw", "--rate=48000", "--channels=1",
                         "--format=s16le", raw},
                        vars());
    ASSERT_TRUE(vztest::waitUntil([&] {
      std::error_code ec;
      return std::filesystem::file_size(raw, ec) > 0 && !ec;
    })) << "nothing recorded from the output's monitor";
    c->write("send " + vztest::json(ControlMessage::mic(true)));
    ASSERT_TRUE(h->waitForText("session: the client's microphone is played into Virtual-Microphone", 10s)) << h->text();
    c->write("mic 700 1500");
    EXPECT_TRUE(c->waitForText("mic done", 5s));
    // Played as it comes, behind the client by however long a busy machine takes: recorded until
    // the tone has ended, not for a fixed while.
    tone = vztest::settledTone(raw, 1);
    kill(rec.pid(), SIGINT);
    rec.wait(2s);
  }
  vztest::run({"pactl", "unload-module", module.substr(0, module.find('\n'))}, vars());
  const auto mic = vztest::micCounts(*h);
  EXPECT_GE(mic.packets, 75) << h->text();
  vztest::expectWholeTone(tone, 1.5, mic);
  EXPECT_NEAR(tone.hz, 700, 20);
  EXPECT_GT(tone.peak, 8000);
}

// The focused text field of a GTK application on Wayland is reported through the accessibility
// bus, and no longer once the application has gone.
TEST_F(WaylandHost, FocusedTextFieldOfAWaylandApplicationIsReported) {
  int status = -1;
  vztest::run({"/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '4.0')"}, {}, &status);
  if (status != 0) GTEST_SKIP() << "GTK 4 for Python is not installed";
  std::unique_ptr<LineProcess> h;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(approvedHost(h, url));
  std::unique_ptr<LineProcess> c;
  ASSERT_TRUE(hello(url, c, {"displays"}, {"--quiet-frames"})) << h->text();
  // The first reading: the terminal and the event viewer have no text field it can see.
  std::size_t at = 0;
  auto first = vztest::waitControl(*c, ControlMessage::Kind::textFocus, 10s, 0, &at);
  ASSERT_TRUE(first) << h->text();
  EXPECT_FALSE(first->as<bool>());
  {
    Env env = desktop_->env();
    env.push_back({"GDK_BACKEND", "wayland"});
    LineProcess app({"/usr/bin/python3", vztest::waylandTools + "/entry.py"}, env);
    auto focused = vztest::waitControl(*c, ControlMessage::Kind::textFocus, 20s, at + 1, &at);
    ASSERT_TRUE(focused) << h->text() << app.text();
    EXPECT_TRUE(focused->as<bool>());
    EXPECT_TRUE(h->waitForText("focus: text input (text in Entry Probe, editable)", 1s)) << h->text();
  }
  auto gone = vztest::waitControl(*c, ControlMessage::Kind::textFocus, 20s, at + 1);
  ASSERT_TRUE(gone) << h->text();
  EXPECT_FALSE(gone->as<bool>());
}

// A stand-in portal on a private bus (clipboard_portal.py) that tells what it was asked, and a
// home for a host that uses it.
class StandInPortal {
 public:
  StandInPortal() {
    if (!bus_.ready()) return;
    portal_ = vztest::Process({"/usr/bin/python3", vztest::waylandTools + "/clipboard_portal.py"},
                              {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}}, (home_.path() / "portal.log").string());
    ready_ = vztest::waitUntil([&] { return desktop("Calls").rfind("(", 0) == 0; });
  }
  bool ready() const { return ready_; }
  // A call of its test interface: gdbus's answer.
  std::string desktop(const std::string& method) {
    return vztest::run({"gdbus", "call", "--address", bus_.address(), "-d", "org.freedesktop.portal.Desktop", "-o",
                        "/org/freedesktop/portal/desktop", "-m", "vz.test.Desktop." + method});
  }
  const vztest::TempDir& home() const { return home_; }
  std::map<std::string, std::string> hostEnv(std::map<std::string, std::string> extra = {}) const {
    extra.insert({{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                  {"HOME", home_.path().string()},
                  {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                  {"QT_QPA_PLATFORM", "offscreen"},
                  {"SDL_VIDEODRIVER", "dummy"},
                  {"SDL_AUDIODRIVER", "dummy"}});
    return extra;
  }

 private:
  vztest::DBusBus bus_;
  vztest::TempDir home_;
  vztest::Process portal_;
  bool ready_ = false;
};

// With the test pattern as its source the host never needs the desktop's screen: neither listing
// the displays nor a client's session with display previews asks the portal (no dialog comes up).
// A stand-in portal on a private bus (clipboard_portal.py) tells what it was asked.
TEST(WaylandTestPattern, NeverOpensTheSharingDialog) {
  StandInPortal portal;
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  auto calls = [&] { return portal.desktop("Calls"); };
  const auto& home = portal.home();
  const auto env = portal.hostEnv();
  const std::vector<std::string> common{"--source", "test-pattern", "--desktop", "wayland", "--state",
                                        (home.path() / "state").string()};
  auto argv = std::vector<std::string>{VZ_VUZORUD, "--list-displays"};
  argv.insert(argv.end(), common.begin(), common.end());
  const auto listing = vztest::run(argv, env);
  EXPECT_EQ(calls(), "(@as [],)\n") << listing;

  argv = {VZ_VUZORUD, "--tcp-listen", "127.0.0.1:0"};
  argv.insert(argv.end(), common.begin(), common.end());
  LineProcess h(argv, Env(env.begin(), env.end()));
  auto line = h.waitForText("link: listening at ", 30s);
  ASSERT_TRUE(line) << h.text();
  auto c = vztest::testClient(line->substr(line->find("vuzorud://")), "Desk");
  c->write("send " + vztest::hello("Desk", {"displays", "mouse"}));
  ASSERT_TRUE(vztest::waitControl(*c, ControlMessage::Kind::welcome, 20s)) << h.text();
  c->write("send " + vztest::json(ControlMessage::displayPreviews(DisplayPreviewRequest{true, 160, 500})));
  ASSERT_TRUE(c->waitForText("decoded ", 20s)) << h.text();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(calls(), "(@as [],)\n") << h.text();
}

}  // namespace

namespace {

// A desktop whose portal grants without asking (KDE's, played by the stand-in portal): the host
// says so, and once the user stopped the sharing a client's coming does not share again: it gets
// the waiting picture, which stands still and costs the host next to nothing, and the portal is
// asked nothing.
TEST(WaylandGrantWithoutDialog, SaysSoAndAClientNeverUndoesTheUsersStop) {
  StandInPortal portal;
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  auto desktop = [&](const std::string& method) { return portal.desktop(method); };
  const auto& home = portal.home();
  const auto vars = portal.hostEnv({{"XDG_CURRENT_DESKTOP", "KDE"}});
  const Env env(vars.begin(), vars.end());
  LineProcess h({VZ_VUZORUD, "--tcp-listen", "127.0.0.1:0", "--source", "display", "--desktop", "wayland", "--state",
                 (home.path() / "state").string()},
                env);
  auto line = h.waitForText("link: listening at ", 30s);
  ASSERT_TRUE(line) << h.text();
  EXPECT_TRUE(h.waitForText("permissions: KDE shares without asking; end it from the desktop or here", 15s))
      << h.text();

  desktop("Stop");
  ASSERT_TRUE(h.waitForText("permissions: the desktop's sharing session is not open: the desktop ended the sharing", 15s))
      << h.text();
  const auto before = desktop("Calls");
  auto c = vztest::testClient(line->substr(line->find("vuzorud://")), "Desk");
  c->write("send " + vztest::hello("Desk", {"displays", "mouse"}));
  const auto welcome = vztest::waitControl(*c, ControlMessage::Kind::welcome, 20s);
  ASSERT_TRUE(welcome) << h.text();
  EXPECT_EQ(welcome->as<HostWelcome>().stream.source, "waiting-for-approval") << h.text();
  EXPECT_EQ(welcome->as<HostWelcome>().inputMode, "untrusted") << h.text();
  EXPECT_TRUE(c->waitForText("decoded ", 20s)) << h.text();
  // The waiting picture stands still: the host spends next to nothing on it (its own processor
  // time, which a busy machine does not inflate), yet a keyframe request is answered.
  const double cpuBefore = vztest::cpuSeconds(h.pid());
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);  // the while is the point: nothing is asked in it
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallBefore;
  EXPECT_LT((vztest::cpuSeconds(h.pid()) - cpuBefore) / wall.count(), 0.1) << "of a core while the picture waits\n"
                                                                            << h.text();
  EXPECT_EQ(desktop("Calls"), before) << "the client's coming asked the desktop again\n" << h.text();
  const auto from = c->lines().size();
  c->write("send " + vztest::json(ControlMessage::requestKeyframe()));
  EXPECT_TRUE(c->waitFor(
      [](const std::string& l) {
        std::istringstream words(l);
        std::string frame, number, keyframe;
        return words >> frame >> number >> keyframe && frame == "frame" && keyframe == "1";
      },
      20s, from))
      << "no keyframe after the request\n" << h.text();
}

}  // namespace
