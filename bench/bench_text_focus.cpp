// The host's CPU for text focus on a desktop of 20 application windows with text fields (Xvfb,
// openbox, a private accessibility bus, 20 Qt applications with accessibility on), side by
// side: the earlier way, a look through the front window four times a second, and following
// the bus's focus events. Each runs 10 s on a still desktop, then 10 s with the focus moved
// once a second (Tab inside a window, or another window raised). Reports the host's CPU
// (percent of one core, this process), the applications' CPU answering it, and the answers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/host/services/TextFocusWatcher.h"
#include "platform/TextFocus.h"
#include "tests/support/Peers.h"

namespace {

using namespace std::chrono_literals;
constexpr int kWindows = 20;
constexpr auto kSpan = 10s;

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  if (s.empty()) return 0;
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && in >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stol(f);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Desktop {
  std::unique_ptr<vztest::XServer> x;
  std::unique_ptr<vztest::AccessibilityBus> bus;
  std::vector<vztest::Process> apps;
  std::string why;

  Desktop() {
    x = std::make_unique<vztest::XServer>(1600, 1000, true);
    if (!x->ready()) {
      why = "Xvfb or openbox is missing";
      return;
    }
    bus = std::make_unique<vztest::AccessibilityBus>(x->name());
    if (!bus->ready()) {
      why = bus->why();
      return;
    }
    auto env = bus->environment();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    for (int i = 0; i < kWindows; ++i) apps.emplace_back(std::vector<std::string>{VZ_TEXT_FIELD_APP, i % 2 ? "button" : "text"}, env);
    const std::map<std::string, std::string> xEnv{{"DISPLAY", x->name()}};
    vztest::waitUntil(
        [&] {
          auto out = vztest::run({"xdotool", "search", "--name", "Focus Probe"}, xEnv);
          return std::count(out.begin(), out.end(), '\n') >= kWindows;
        },
        30s);
    std::this_thread::sleep_for(2s);  // the applications settle on the bus
  }
  double appsCpu() {
    double sum = 0;
    for (auto& a : apps) sum += processCpuSeconds(a.pid());
    return sum;
  }
  // Moves the focus once: Tab in the front window, or every other time another window raised.
  void moveFocus(int step) {
    const std::map<std::string, std::string> xEnv{{"DISPLAY", x->name()}};
    if (step % 2 == 0) {
      vztest::run({"xdotool", "key", "Tab"}, xEnv);
    } else {
      auto ids = vztest::run({"xdotool", "search", "--name", "Focus Probe"}, xEnv);
      std::istringstream in(ids);
      std::vector<std::string> all;
      for (std::string id; in >> id;) all.push_back(id);
      if (!all.empty()) vztest::run({"xdotool", "windowactivate", all[static_cast<std::size_t>(step) % all.size()]}, xEnv);
    }
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

// One span: what the host and the applications spent, and the answers seen.
template <class Start, class Stop>
void measure(benchmark::State& state, bool moving, Start start, Stop stop) {
  auto& d = desktop();
  if (!d.why.empty()) {
    state.SkipWithError(d.why.c_str());
    return;
  }
  for (auto _ : state) {
    const double host0 = selfCpuSeconds(), apps0 = d.appsCpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<int> answers{0};
    start(answers);
    int step = 0;
    while (std::chrono::steady_clock::now() - t0 < kSpan) {
      std::this_thread::sleep_for(1s);
      if (moving) d.moveFocus(step++);
    }
    stop();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["host_cpu_pct"] = 100.0 * (selfCpuSeconds() - host0) / secs;
    state.counters["apps_cpu_pct"] = 100.0 * (d.appsCpu() - apps0) / secs;
    state.counters["answers"] = answers.load();  // looks made, or changes reported
  }
}

// The earlier way: a look through the front window every 0.25 s.
void Polling(benchmark::State& state) {
  std::atomic<bool> done{false};
  std::thread poller;
  measure(
      state, state.range(0) != 0,
      [&](std::atomic<int>& answers) {
        poller = std::thread([&] {
          auto due = std::chrono::steady_clock::now() + 200ms;
          while (!done) {
            std::this_thread::sleep_until(due);
            platform::lookForTextFocus();
            ++answers;
            due += 250ms;
            if (const auto now = std::chrono::steady_clock::now(); due < now) due = now + 250ms;
          }
        });
      },
      [&] {
        done = true;
        poller.join();
      });
}

// Following the bus's events.
void Events(benchmark::State& state) {
  vzhost::TextFocusWatcher watcher;
  measure(
      state, state.range(0) != 0, [&](std::atomic<int>& answers) { watcher.start([&](bool) { ++answers; }); },
      [&] { watcher.stop(); });
}

BENCHMARK(Polling)->ArgName("moving")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Events)->ArgName("moving")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
