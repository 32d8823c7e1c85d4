#pragma once
// A headless Wayland desktop for a test or a benchmark (desktop.sh: its own bus, runtime folder,
// home, PipeWire and compositor), and a user at it (remote.py, through the compositor's own
// remote-desktop interface). VZ_WAYLAND_TOOLS is the folder of both scripts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/LineProcess.h"
#include "tests/support/Peers.h"

namespace vztest {

using Env = std::vector<std::pair<std::string, std::string>>;

inline const std::string waylandTools = VZ_WAYLAND_TOOLS;

// One headless desktop with its own bus, runtime folder and home; ends with the object.
class WaylandDesktop {
 public:
  // How a desktop is started: the command before its run folder, and the programs it needs.
  struct Launch {
    std::vector<std::string> command;
    std::vector<std::string> needs;
    std::string unable;  // why it cannot start here at all, if so
  };
  static Launch gnome() {
    return {{"dbus-run-session", "--", waylandTools + "/desktop.sh"},
            {"mutter", "dbus-run-session", "pipewire", "wireplumber", "gst-launch-1.0"}};
  }

  // `files` are written into the desktop's home first (path below it, content).
  explicit WaylandDesktop(Env extra = {}, const std::vector<std::pair<std::string, std::string>>& files = {},
                          Launch launch = gnome()) {
    for (auto& [path, content] : files) {
      std::filesystem::create_directories((dir_ / "home" / path).parent_path());
      std::ofstream(dir_ / "home" / path) << content;
    }
    why_ = launch.unable;
    for (const auto& program : launch.needs)
      if (why_.empty() && !vztest::haveProgram(program) && !std::filesystem::exists(program))
        why_ = program + " is not installed";
    missing_ = !why_.empty();
    if (missing_) return;
    extra.push_back({"DISPLAY", ""});
    launch.command.push_back(dir_.path().string());
    process_ = std::make_unique<LineProcess>(launch.command, extra);
    const auto envFile = dir_ / "env";
    // The script gives each step of the start its own deadline and ends when one passes; this one
    // only guards against a start that hangs.
    if (!vztest::waitUntil(
            [&] {
              return std::filesystem::exists(envFile) || process_->wait(std::chrono::milliseconds(0)).has_value();
            },
            std::chrono::minutes(5)) ||
        !std::filesystem::exists(envFile)) {
      why_ = "the desktop did not start: " + process_->text();
      return;
    }
    std::ifstream in(envFile);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) env_.push_back({line.substr(0, eq), line.substr(eq + 1)});
    // No X display but XWayland's: not the test's own Xvfb.
    if (std::none_of(env_.begin(), env_.end(), [](auto& v) { return v.first == "DISPLAY"; }))
      env_.push_back({"DISPLAY", ""});
  }
  bool ready() const { return why_.empty(); }
  // Not ready because this machine cannot run it (a program is not installed), rather than because
  // it failed to start: the first skips a test, the second fails it.
  bool missing() const { return missing_; }
  const std::string& why() const { return why_; }
  const Env& env() const { return env_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  vztest::TempDir dir_;
  std::unique_ptr<LineProcess> process_;
  Env env_;
  std::string why_;
  bool missing_ = false;
};

// Skips the test where the desktop cannot run here; fails it where it could but did not start.
#define VZ_NEED_DESKTOP(desktop)                                   \
  do {                                                              \
    if ((desktop).missing()) GTEST_SKIP() << (desktop).why();       \
    ASSERT_TRUE((desktop).ready()) << (desktop).why();              \
  } while (0)

// remote.py: one command, its one answer line.
class Remote {
 public:
  explicit Remote(const Env& env) : process_({"/usr/bin/python3", waylandTools + "/remote.py"}, env) {
    if (auto line = process_.waitForText("ready ", std::chrono::seconds(60)))
      std::sscanf(line->c_str(), "ready %d %d", &width, &height);
  }
  bool ready() const { return width > 0; }
  // What remote.py said: why it is not ready.
  std::string text() { return process_.text(); }
  std::string operator()(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto from = process_.lines().size();
    process_.write(command);
    auto line = process_.waitFor([](const std::string&) { return true; }, limit, from);
    return line.value_or("no answer: " + process_.text());
  }
  int width = 0, height = 0;

 private:
  LineProcess process_;
};

struct RGB {
  int r, g, b;
};
inline bool near(const unsigned char* p, RGB c) {
  return std::abs(p[0] - c.r) < 40 && std::abs(p[1] - c.g) < 40 && std::abs(p[2] - c.b) < 40;
}

struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
  bool found() const { return x1 >= x0; }
  bool operator==(const Box&) const = default;
};

// Where a colour shows on a screenshot (raw RGB, as remote.py writes it), looked at every second pixel.
inline Box boxOf(const std::string& shot, int width, int height, RGB c) {
  std::ifstream in(shot, std::ios::binary);
  std::string px((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Box b;
  if (px.size() != std::size_t(width) * height * 3) return b;
  for (int y = 0; y < height; y += 2)
    for (int x = 0; x < width; x += 2)
      if (near(reinterpret_cast<const unsigned char*>(px.data()) + (std::size_t(y) * width + x) * 3, c)) {
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      }
  return b;
}

}  // namespace vztest
