// The client's window on a Wayland desktop, on Wayland itself beside the same window through
// XWayland, in one run: a headless mutter with XWayland (tests/e2e/wayland/desktop.sh), a host on
// Xvfb streaming its full-motion test pattern at 60 fps, and the client forced to each window
// system in turn. For each it prints the start-up (launch to the toolkit's platform, to the session
// view in its shown window, to the host's welcome), the pictures that reach the compositor's screen
// per second (counted on the compositor's screencast of the monitor), and the CPU of the client, of
// the compositor and of XWayland over the same seconds. The compositor renders in software here,
// so its figures are the ceiling, not the client's.
//
//   client_window_wayland [--seconds S]
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/HostLink.h"
#include "tests/e2e/wayland/WaylandDesktop.h"

using namespace std::chrono_literals;

namespace {

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / double(sysconf(_SC_CLK_TCK));
}

pid_t firstPid(const std::string& command) { return pid_t(std::atol(vztest::run({"sh", "-c", command}).c_str())); }

}  // namespace

int main(int argc, char** argv) {
  int seconds = 8;
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atoi(argv[++i]);
  if (!vztest::haveProgram("Xwayland") || !vztest::haveProgram("Xvfb")) {
    std::fprintf(stderr, "client_window_wayland: needs Xwayland (the xwayland package) and Xvfb\n");
    return 2;
  }
  vztest::WaylandDesktop desktop(vztest::Env{{"MONITORS", "1920x1080"}, {"XWAYLAND", "1"}});
  if (!desktop.ready()) {
    std::fprintf(stderr, "client_window_wayland: %s\n", desktop.why().c_str());
    return 2;
  }
  vztest::XServer hostX{1920, 1080};
  vztest::HostProcess host(hostX.name(), {"--source", "test-pattern", "--fps", "60"},
                           {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  if (host.link.empty()) {
    std::fprintf(stderr, "client_window_wayland: the host did not start\n%s", host->text().c_str());
    return 2;
  }
  vztest::Remote remote(desktop.env());  // its screencast keeps the monitor's pictures flowing
  std::map<std::string, std::string> env(desktop.env().begin(), desktop.env().end());
  const pid_t compositor = pid_t(std::atol(vztest::run({"cat", (desktop.dir() / "compositor.pid").string()}).c_str()));
  const pid_t xwayland = firstPid("pgrep -P " + std::to_string(compositor) + " Xwayland");

  std::printf("%-8s %9s %9s %9s  %11s  %10s %10s %10s\n", "windows", "toolkit", "view", "welcome", "screen fps",
              "client %", "mutter %", "Xwayland %");
  for (const std::string system : {"wayland", "x11"}) {
    vztest::TempDir home;
    vztest::Env clientEnv = desktop.env();
    clientEnv.insert(clientEnv.end(), {{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                       {"SDL_VIDEODRIVER", "dummy"},
                                       {"SDL_AUDIODRIVER", "dummy"},
                                       {"QT_QPA_PLATFORM", ""}});
    const auto start = std::chrono::steady_clock::now();
    vztest::LineProcess client({VZ_VUZORUD, "--window-system", system, "--link", host.link, "--name", "Bench",
                                "--state", (home.path() / "state").string()},
                               clientEnv);
    auto after = [&](const std::string& text) {
      std::size_t at = 0;
      if (!client.waitForText(text, 30s, 0, &at)) return -1.0;
      return std::chrono::duration<double>(client.timeOf(at) - start).count();
    };
    const double toolkit = after("windows: "), view = after("session view: in its window"),
                 welcome = after("session: welcome from ");
    std::this_thread::sleep_for(3s);  // the stream settles
    // Pictures on the screen: the compositor's screencast of the monitor, counted.
    const std::string node = vztest::run(
        {"sh", "-c", "pw-cli ls Node | sed -n 's/.*id \\([0-9]*\\), type PipeWire:Interface:Node.*/\\1/p' | tail -1"},
        env);
    const double c0 = cpuSeconds(client.pid()), m0 = cpuSeconds(compositor), x0 = xwayland ? cpuSeconds(xwayland) : 0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string counted =
        vztest::run({"sh", "-c",
                     "timeout -s INT " + std::to_string(seconds) +
                         " gst-launch-1.0 -v pipewiresrc path=" + node.substr(0, node.find('\n')) +
                         " ! videoconvert ! fakesink silent=false 2>&1 | "
                         "grep -c chain"},
                    env);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double c1 = cpuSeconds(client.pid()), m1 = cpuSeconds(compositor), x1 = xwayland ? cpuSeconds(xwayland) : 0;
    std::printf("%-8s %8.2fs %8.2fs %8.2fs  %11.1f  %10.0f %10.0f %10.0f\n", system == "x11" ? "XWayland" : "Wayland",
                toolkit, view, welcome, std::atof(counted.c_str()) / seconds, 100 * (c1 - c0) / dt,
                100 * (m1 - m0) / dt, 100 * (x1 - x0) / dt);
    std::fflush(stdout);
  }
  return 0;
}
