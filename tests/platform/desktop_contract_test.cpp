// What every desktop backend promises the host, checked on each desktop it can drive: an X server
// (Xvfb with openbox) and a headless Wayland desktop through the portals (tests/e2e/wayland/). A
// grab sees a window's colour, a key reaches the window that has the focus, and a move and a press
// land where they were asked. Each desktop's own programs tell what arrived (xev, wev), so the
// backend's word is never taken for it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/Desktop.h"
#include "platform/DesktopScreen.h"
#include "platform/ScreenPermission.h"
#include "platform/linux/wayland/PortalSession.h"
#include "tests/platform/WaylandObjects.h"
#include "tests/e2e/wayland/WaylandDesktop.h"
#include "tests/support/Peers.h"
#include "tests/support/TestDesktop.h"

using namespace std::chrono_literals;

namespace {

constexpr vztest::RGB magenta{0xff, 0x00, 0xff};
constexpr int hidA = 4;

// Where a colour shows in a grab of the whole screen, every second pixel looked at.
vztest::Box boxOf(const platform::PixelBuffer& frame, vztest::RGB c) {
  vztest::Box b;
  for (int y = 0; y < frame.height(); y += 2)
    for (int x = 0; x < frame.width(); x += 2) {
      const auto* p = frame.row(y) + x * 4;  // B, G, R, x
      const unsigned char rgb[3] = {p[2], p[1], p[0]};
      if (vztest::near(rgb, c))
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
    }
  return b;
}

std::shared_ptr<platform::PixelBuffer> grabAll(platform::DesktopScreen& screen) {
  const auto monitors = screen.monitors();
  if (monitors.empty()) return nullptr;
  const auto& m = monitors[0];
  return screen.grab(m.x, m.y, m.width, m.height, m.width, m.height);
}

struct Point {
  int x, y;
};
using Grab = std::function<std::shared_ptr<platform::PixelBuffer>()>;

// Xvfb with openbox; xterm shows the colour and xev the events.
class X11 {
 public:
  static constexpr const char* name = "x11";
  X11() {
    if (!x_.ready()) why_ = "Xvfb unavailable";
    for (auto program : {"xterm", "xev", "xdotool"})
      if (why_.empty() && !vztest::haveProgram(program)) why_ = std::string(program) + " is not installed";
    if (why_.empty()) env_ = {{"DISPLAY", x_.name()}};
  }
  bool missing() const { return !why_.empty(); }
  const std::string& why() const { return why_; }
  const vztest::Env& env() const { return env_; }
  std::shared_ptr<platform::DesktopScreen> screen() { return platform::makeDesktop(x_.name())->screen(); }
  std::unique_ptr<platform::DesktopInput> input() { return platform::makeDesktop(x_.name())->input(); }
  std::unique_ptr<vztest::LineProcess> coloured() {
    return std::make_unique<vztest::LineProcess>(
        std::vector<std::string>{"xterm", "-bg", "#ff00ff", "-geometry", "60x20+50+50"}, env_);
  }
  std::unique_ptr<vztest::LineProcess> eventWindow() {
    return std::make_unique<vztest::LineProcess>(
        std::vector<std::string>{"stdbuf", "-oL", "xev", "-geometry", "400x300+600+300"}, env_);
  }
  // A point inside the event window, where the window manager put it.
  void freshen(platform::DesktopInput&) {}
  std::optional<Point> insideEventWindow(const Grab&) {
    std::optional<Point> at;
    vztest::waitUntil([&] {
      const auto text = vztest::run({"xdotool", "search", "--onlyvisible", "--name", "Event Tester",
                                     "getwindowgeometry"},
                                    std::map<std::string, std::string>{{"DISPLAY", x_.name()}});
      int x = 0, y = 0;
      if (auto p = text.find("Position: "); p != std::string::npos && std::sscanf(text.c_str() + p, "Position: %d,%d", &x, &y) == 2)
        at = Point{x + 150, y + 120};
      return at.has_value();
    }, 30s);
    return at;
  }
  static bool keyLine(const std::string& line) { return line.find("keysym 0x61, a)") != std::string::npos; }
  // xev gives root coordinates on the line after the event's name.
  static bool landedAt(vztest::LineProcess& events, std::size_t from, const std::string& event, Point at, Point) {
    const auto lines = events.lines();
    const auto root = "root:(" + std::to_string(at.x) + "," + std::to_string(at.y) + ")";
    for (std::size_t i = from; i + 1 < lines.size(); ++i)
      if (lines[i].find(event) != std::string::npos && lines[i + 1].find(root) != std::string::npos) return true;
    return false;
  }
  Point origin() const { return {0, 0}; }
  static constexpr const char* motion = "MotionNotify event";
  static constexpr const char* press = "ButtonPress event";

 private:
  vztest::XServer x_{1280, 720, true};
  vztest::Env env_;
  std::string why_;
};

// A headless compositor with the portals, the sharing approved through its dialog; foot shows
// the colour and wev the events.
class Wayland {
 public:
  static constexpr const char* name = "wayland";
  Wayland() {
    if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal-gnome")) why_ = "no desktop portal";
    for (auto program : {"foot", "wev"})
      if (why_.empty() && !vztest::haveProgram(program)) why_ = std::string(program) + " is not installed";
    missing_ = !why_.empty();
    if (missing_) return;
    desktop_ = std::make_unique<vztest::WaylandDesktop>(vztest::Env{{"PORTAL", "1"}});
    if (!desktop_->ready()) {
      why_ = desktop_->why();
      missing_ = desktop_->missing();
      return;
    }
    for (const auto& [k, v] : desktop_->env()) setenv(k.c_str(), v.c_str(), 1);
    platform::setDesktop({platform::DesktopKind::wayland, "test", {}});
    vztest::LineProcess approver({"/usr/bin/python3", vztest::waylandTools + "/approve.py"}, desktop_->env());
    auto& portal = vztest::portalSession();
    portal.open(true);
    if (!portal.ensure(60s)) why_ = "the sharing was not approved: " + portal.why();
  }
  // Not here at all, rather than here and failing to start.
  bool missing() const { return missing_; }
  const std::string& why() const { return why_; }
  const vztest::Env& env() const { return desktop_->env(); }
  std::shared_ptr<platform::DesktopScreen> screen() { return vztest::desktop()->screen(); }
  std::unique_ptr<platform::DesktopInput> input() { return vztest::desktop()->input(); }
  std::unique_ptr<vztest::LineProcess> coloured() {
    return std::make_unique<vztest::LineProcess>(
        std::vector<std::string>{"foot", "-o", "colors.background=ff00ff", "sleep", "60"}, env());
  }
  std::unique_ptr<vztest::LineProcess> eventWindow() {
    return std::make_unique<vztest::LineProcess>(std::vector<std::string>{"stdbuf", "-oL", "wev"}, env());
  }
  // The compositor's screencast may drop the picture that shows a change and send none until
  // something else changes: a pointer moving in a far corner is that change.
  void freshen(platform::DesktopInput& input) {
    input.moveTo(1500 + (++moves_ % 2) * 10, 900);
    input.flush();
  }
  // The middle of wev's checkerboard (its two greys side by side), where the compositor put it:
  // the same in two grabs, since a new window zooms in from smaller before it settles.
  std::optional<Point> insideEventWindow(const Grab& grab) {
    vztest::Box b;
    vztest::waitUntil(
        [&] {
          auto frame = grab();
          if (!frame) return false;
          const auto before = std::exchange(b, checkerboard(*frame));
          return b.width() > 100 && b.height() > 100 && b == before;
        },
        60s, [] { std::this_thread::sleep_for(100ms); });
    if (!b.found()) return std::nullopt;
    origin_ = {b.x0, b.y0};
    return Point{b.x0 + b.width() / 2, b.y0 + b.height() / 2};
  }
  static bool keyLine(const std::string& line) { return line.find("sym: a ") != std::string::npos; }
  // wev gives surface coordinates on the event's own line ("x, y: 12.00, 34.00"). The seat's
  // pointer is made by the first pointer event, so the window may hear of it first as an enter.
  static bool landedAt(vztest::LineProcess& events, std::size_t from, const std::string& event, Point at,
                       Point origin) {
    const auto lines = events.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(event) == std::string::npos) continue;
      if (event == press) return true;  // a press carries no position: the motion before it does
      double x = 0, y = 0;
      const auto p = lines[i].find("x, y: ");
      if (p == std::string::npos || std::sscanf(lines[i].c_str() + p, "x, y: %lf, %lf", &x, &y) != 2) continue;
      if (std::abs(origin.x + x - at.x) <= 8 && std::abs(origin.y + y - at.y) <= 8) return true;
    }
    return false;
  }
  Point origin() const { return origin_; }
  // The pointer's arrival in the surface (enter) or a move within it (motion).
  static constexpr const char* motion = "wl_pointer] ";
  static constexpr const char* press = "button: 272 (left), state: 1 (pressed)";

 private:
  static vztest::Box checkerboard(const platform::PixelBuffer& frame) {
    vztest::Box b;
    // Near, not equal: the shared stream's colour conversion can move a grey by a few steps.
    auto grey = [&](int x, int y, int v) {
      const auto* p = frame.row(y) + x * 4;
      return std::abs(p[0] - v) <= 10 && std::abs(p[1] - v) <= 10 && std::abs(p[2] - v) <= 10;
    };
    for (int y = 0; y < frame.height(); y += 2)
      for (int x = 0; x + 8 < frame.width(); x += 2)
        if ((grey(x, y, 0x66) || grey(x, y, 0xee)) && (grey(x + 8, y, 0x66) || grey(x + 8, y, 0xee)) &&
            !grey(x, y, 0xee) != !grey(x + 8, y, 0xee))
          b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x + 8), b.y1 = std::max(b.y1, y);
    return b;
  }
  std::unique_ptr<vztest::WaylandDesktop> desktop_;
  std::string why_;
  bool missing_ = false;
  Point origin_{0, 0};
  int moves_ = 0;
};

template <class D>
class DesktopContract : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<D>();
    if (desktop_->missing()) GTEST_SKIP() << desktop_->why();
    ASSERT_EQ(desktop_->why(), "");
    screen_ = desktop_->screen();
    input_ = desktop_->input();
    ASSERT_TRUE(screen_) << "no screen on " << D::name;
    ASSERT_TRUE(input_) << "no input on " << D::name;
  }
  // Where the coloured window shows in a grab of the whole screen, once it is there.
  vztest::Box colourSeen() {
    vztest::Box box;
    vztest::waitUntil(
        [&] {
          auto frame = grab();
          if (frame) box = boxOf(*frame, magenta);
          return box.width() > 100 && box.height() > 100;
        },
        60s);
    return box;
  }
  // A grab of the whole screen as it is now.
  std::shared_ptr<platform::PixelBuffer> grab() {
    desktop_->freshen(*input_);
    return grabAll(*screen_);
  }
  std::unique_ptr<D> desktop_;
  std::shared_ptr<platform::DesktopScreen> screen_;
  std::unique_ptr<platform::DesktopInput> input_;
};

struct Names {
  template <class D>
  static std::string GetName(int) {
    return D::name;
  }
};
using Desktops = ::testing::Types<X11, Wayland>;
TYPED_TEST_SUITE(DesktopContract, Desktops, Names);

TYPED_TEST(DesktopContract, AGrabSeesAWindowsColour) {
  auto window = this->desktop_->coloured();
  const auto box = this->colourSeen();
  EXPECT_TRUE(box.width() > 100 && box.height() > 100)
      << "the window's colour was never grabbed (" << box.width() << "x" << box.height() << " seen): "
      << window->text();
}

// A preview's grab: the monitor scaled down small and large, the window's colour still where
// it is, in proportion.
TYPED_TEST(DesktopContract, AScaledGrabSeesTheWindowsColourInProportion) {
  auto window = this->desktop_->coloured();
  const auto full = this->colourSeen();
  ASSERT_TRUE(full.width() > 100 && full.height() > 100) << window->text();
  const auto m = this->screen_->monitors().at(0);
  for (const int width : {160, 640}) {
    const int height = m.height * width / m.width;
    auto small = this->screen_->grab(m.x, m.y, m.width, m.height, width, height);
    ASSERT_TRUE(small) << "no grab at " << width << " wide";
    EXPECT_EQ(std::pair(small->width(), small->height()), std::pair(width, height));
    const auto box = boxOf(*small, magenta);
    const double k = double(width) / m.width;
    EXPECT_NEAR(box.x0, full.x0 * k, 4) << width;
    EXPECT_NEAR(box.x1, full.x1 * k, 4) << width;
    EXPECT_NEAR(box.y1, full.y1 * k, 4) << width;
  }
}

TYPED_TEST(DesktopContract, AKeyReachesTheWindowWithTheFocus) {
  auto events = this->desktop_->eventWindow();
  ASSERT_TRUE(this->desktop_->insideEventWindow([this] { return this->grab(); })) << "the event window never showed";
  const auto a = this->input_->keyAt(hidA);
  ASSERT_TRUE(a) << "no key for A";
  // Pressed until one arrives: a new window takes the focus in its own time.
  bool arrived = vztest::waitUntil(
      [&] {
        this->input_->key(*a, true);
        this->input_->key(*a, false);
        this->input_->flush();
        return events->waitFor(TypeParam::keyLine, 500ms).has_value();
      },
      15s, [] {});
  EXPECT_TRUE(arrived) << events->text();
}

// An X server numbers its keys by their Linux input code + 8, within the range it reports.
TEST(X11Input, AKeyIsTheXKeycodeAtTheUsagesPosition) {
  vztest::XServer x;
  if (!x.ready()) GTEST_SKIP() << "Xvfb unavailable";
  auto input = platform::makeDesktop(x.name())->input();
  ASSERT_TRUE(input);
  const struct {
    const char* key;
    int usage;
    std::optional<int> code;
  } cases[] = {
      {"A", 0x04, 38},        {"Z", 0x1d, 52},          {"Left Control", 0xe0, 37}, {"Right Shift", 0xe5, 62},
      {"Left Super", 0xe3, 133}, {"keypad 1", 0x59, 87}, {"keypad Enter", 0x58, 104}, {"Num Lock", 0x53, 77},
      {"Locking Caps Lock", 0x82, std::nullopt},        {"no usage", 0, std::nullopt}, {"past the table", 300, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto key = input->keyAt(c.usage);
    EXPECT_EQ(key ? std::optional<int>(key->code) : std::nullopt, c.code) << c.key;
  }
}

// The X server's grant, as the chooser hands it out for a display named outright: it stands while
// the display opens and asks no one; no Stop or question changes it. Where the display does not
// open it fails, with words the host can show.
TEST(X11Grant, StandsWhileTheDisplayOpensAndAsksNoOne) {
  vztest::XServer x;
  if (!x.ready()) GTEST_SKIP() << "Xvfb unavailable";
  auto grant = platform::makeDesktop(x.name())->grant();
  using State = platform::ScreenPermission::State;
  EXPECT_EQ(grant->state(), State::running);
  EXPECT_FALSE(grant->revocable());
  EXPECT_FALSE(grant->asksTheUser());
  EXPECT_TRUE(grant->injects()) << "Xvfb has XTEST";
  grant->setInputDevices(false, false);
  EXPECT_FALSE(grant->injects()) << "no input was asked for";
  grant->stop();
  grant->open(true);
  EXPECT_TRUE(grant->ensure(0ms));
  EXPECT_EQ(grant->state(), State::running);

  auto gone = platform::makeDesktop(":9999")->grant();
  EXPECT_EQ(gone->state(), State::failed);
  EXPECT_FALSE(gone->injects());
  EXPECT_EQ(gone->why(), "This computer's X display cannot be opened");
}

TYPED_TEST(DesktopContract, AMoveAndAPressLandWhereAsked) {
  auto events = this->desktop_->eventWindow();
  const auto at = this->desktop_->insideEventWindow([this] { return this->grab(); });
  ASSERT_TRUE(at) << "the event window never showed: " << events->text();
  const auto origin = this->desktop_->origin();
  const auto from = events->lines().size();
  // Two moves: the second is the one asked, the first makes sure it is a change.
  this->input_->moveTo(at->x - 20, at->y - 10);
  this->input_->moveTo(at->x, at->y);
  this->input_->flush();
  EXPECT_TRUE(vztest::waitUntil([&] { return TypeParam::landedAt(*events, from, TypeParam::motion, *at, origin); }, 10s))
      << "no motion at (" << at->x << ", " << at->y << "): " << events->text();
  const auto beforePress = events->lines().size();
  this->input_->button(platform::PointerButton::left, true);
  this->input_->button(platform::PointerButton::left, false);
  this->input_->flush();
  EXPECT_TRUE(vztest::waitUntil(
      [&] { return TypeParam::landedAt(*events, beforePress, TypeParam::press, *at, origin); }, 10s))
      << "no press at (" << at->x << ", " << at->y << "): " << events->text();
}

}  // namespace
