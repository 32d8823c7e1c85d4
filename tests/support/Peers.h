#pragma once
// Helpers that start the real peers a test needs (Xvfb, openbox, PulseAudio,
// D-Bus buses, python3-dbusmock) in a private temporary folder and stop them
// again. Header-only so that every test executable can use them.
//
// Each peer runs in its own process group and is stopped by its pid when the
// owning object goes away. Display numbers and sockets are unique per test
// process, so tests stay safe under `ctest -j`.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Pitch.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/WindowManager.h"

namespace vztest {

inline bool haveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* p = std::getenv("PATH");
  std::stringstream ss(p ? p : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Starts an X server on a display number that no other uses, from `first` on within `span`
// (`spread` varies the numbers by process): `argv` gives its command for the display name. The
// number, with `server` running; 0 when none started.
inline int startXServer(Process& server, int first, int span, int spread,
                        const std::function<std::vector<std::string>(const std::string&)>& argv,
                        const std::string& output) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int number = first + static_cast<int>((getpid() * spread + attempt * 13) % span);
    if (access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0) continue;
    if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) continue;
    server = Process(argv(":" + std::to_string(number)), {}, output);
    const bool up = waitUntil([&] {
      return access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0 || !server.running();
    }) && server.running();
    if (up) return number;
    server.stop();
  }
  return 0;
}

// Its own inline namespace, as tests/app/host/XServer.h's: in a program that has both, a file
// names the one it means (vztest::peers::XServer or vztest::hostx::XServer), since a batch of
// files may hold both.
inline namespace peers {

// Xvfb on a display number of its own, optionally with openbox. `DISPLAY` is set
// for the test process while the server runs.
class XServer {
 public:
  // `width` x `height` is also the largest framebuffer RandR allows later.
  explicit XServer(int width = 1280, int height = 800, bool windowManager = false) {
    if (!haveProgram("Xvfb")) return;
    auto size = std::to_string(width) + "x" + std::to_string(height) + "x24";
    number_ = startXServer(server_, 200, 3000, 7, [&](const std::string& name) {
      return std::vector<std::string>{"Xvfb", name, "-screen", "0", size, "-nolisten", "tcp", "-noreset"};
    }, (dir_ / "xvfb.log").string());
    ready_ = number_ > 0;
    if (!ready_) return;
    name_ = ":" + std::to_string(number_);
    setenv("DISPLAY", name_.c_str(), 1);
    if (windowManager && haveProgram("openbox")) {
      std::filesystem::create_directories(dir_ / "home");
      wm_ = Process({"openbox"}, {{"HOME", (dir_ / "home").string()}, {"DISPLAY", name_}}, (dir_ / "wm.log").string());
      waitUntil([&] { return run({"wmctrl", "-m"}, {{"DISPLAY", name_}}).find("Openbox") != std::string::npos; });
      windowManagerTakesWindows(name_);
    }
  }
  ~XServer() {
    wm_.stop();
    server_.stop();
    if (ready_) unsetenv("DISPLAY");
  }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  TempDir dir_;
  Process server_, wm_;
  int number_ = 0;
  bool ready_ = false;
  std::string name_;
};

}  // namespace peers

// A sound server of its own with PulseAudio's interface, in a home and runtime folder of its own.
// `PULSE_SERVER` is set for the test process while it runs.
class SoundServer {
 public:
  ~SoundServer() {
    daemon_.stop();
    if (ready_) unsetenv("PULSE_SERVER");
  }
  bool ready() const { return ready_; }
  const std::string& server() const { return server_; }

 protected:
  // Starts the server's programs, ready once `pactl CHECK...` succeeds.
  void start(const std::vector<std::string>& argv, std::vector<std::string> check) {
    auto home = dir_ / "home", run = dir_ / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(run);
    chmod(run.c_str(), 0700);
    env_ = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", run.string()}, {"PULSE_SERVER", ""}};
    daemon_ = Process(argv, env_, (dir_ / "server.log").string());
    server_ = "unix:" + (run / "pulse" / "native").string();
    check.insert(check.begin(), {"pactl", "-s", server_});
    ready_ = waitUntil([&] {
      if (!daemon_.running()) return true;
      int st = -1;
      vztest::run(check, env_, &st);
      return st == 0;
    }) && daemon_.running();
    if (ready_) setenv("PULSE_SERVER", server_.c_str(), 1);
  }

  TempDir dir_;
  Process daemon_;
  std::map<std::string, std::string> env_;
  std::string server_;
  bool ready_ = false;
};

// A PulseAudio daemon with a null sink "vsink" at 48 kHz as the default output.
class PulseServer : public SoundServer {
 public:
  PulseServer() {
    if (!haveProgram("pulseaudio")) return;
    start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--log-target=stderr",
           "--load=module-native-protocol-unix",
           "--load=module-null-sink sink_name=vsink rate=48000 sink_properties=device.description=Virtual-Speakers",
           "--load=module-always-sink"},
          {"info"});
  }
  // Runs pactl against this server.
  std::string pactl(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "-s", server_});
    return run(args, env_);
  }
  // Records what `sink` plays into `path` as raw mono 16-bit samples at 48 kHz, in a program
  // of its own, and returns once the sink renders in short steps: an idle null sink renders
  // up to 2 s ahead and takes that long to come down to a recorder's latency, and until it
  // has it takes nothing from new streams. SIGINT ends the recording.
  Process record(const std::string& sink, const std::string& path) {
    Process rec({"parec", "--latency-msec=20", "-d", sink + ".monitor", "--raw", "--rate=48000", "--channels=1",
                 "--format=s16le", path});
    auto sinkLatencyMs = [&] {
      auto text = pactl({"list", "sinks"});
      auto at = text.find("\tLatency: ");
      return at == std::string::npos ? 1e9 : std::stod(text.substr(at + 10)) / 1000;
    };
    waitUntil([&] {
      std::error_code ec;
      return std::filesystem::file_size(path, ec) > 0 && !ec && sinkLatencyMs() < 100;
    });
    return rec;
  }
};

// PipeWire with its PulseAudio server and WirePlumber, as desktops run them now, on a bus of their
// own; the output is WirePlumber's "Dummy Output".
class PipeWirePulse : public SoundServer {
 public:
  PipeWirePulse() {
    for (const char* program : {"dbus-run-session", "pipewire", "wireplumber", "pipewire-pulse"})
      if (!haveProgram(program)) return;
    // Ready once WirePlumber has made an output the default, which comes a little after the output.
    start({"dbus-run-session", "--", "sh", "-c",
           "pipewire & until [ -S \"$XDG_RUNTIME_DIR/pipewire-0\" ]; do sleep 0.05; done; "
           "wireplumber & pipewire-pulse & wait"},
          {"get-source-volume", "@DEFAULT_MONITOR@"});
  }
};

// Writes `seconds` of a sine at `hz` as raw interleaved stereo 16-bit samples at 48 kHz.
inline void writeStereoTone(const std::string& path, double hz, double seconds, int amplitude) {
  std::ofstream out(path, std::ios::binary);
  const int frames = static_cast<int>(seconds * 48000);
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * i / 48000));
    out.write(reinterpret_cast<const char*>(&v), 2);
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

// A recorded tone: where it is loud (above a quarter of half scale), how long, how high and how
// loud it is there.
struct Tone {
  std::size_t first = 0, last = 0, samples = 0;
  double seconds = 0, hz = 0;
  int peak = 0;
};
inline Tone measure(const std::vector<std::int16_t>& pcm) {
  Tone t;
  t.samples = pcm.size();
  for (std::size_t i = 0; i < pcm.size(); ++i)
    if (std::abs(int(pcm[i])) > 4000) {
      if (!t.first) t.first = i;
      t.last = i;
    }
  if (t.last <= t.first) return t;
  for (std::size_t i = t.first + 1; i <= t.last; ++i) t.peak = std::max(t.peak, std::abs(int(pcm[i])));
  t.seconds = double(t.last - t.first) / 48000;
  t.hz = pitchHz(pcm, 1, t.first, t.last + 1);
  return t;
}

// One channel of a file of 16-bit samples with `channels` interleaved.
inline std::vector<std::int16_t> firstChannel(const std::string& path, int channels) {
  std::vector<std::int16_t> pcm;
  std::ifstream in(path, std::ios::binary);
  std::int16_t frame[2];
  while (in.read(reinterpret_cast<char*>(frame), 2 * channels)) pcm.push_back(frame[0]);
  return pcm;
}

// The tone of the first channel of a file that a program is still writing, read once its loud
// stretch has been over for a second (a busy machine's playout may fall silent for a moment
// inside it) or the file has stopped growing.
inline Tone settledTone(const std::string& path, int channels) {
  Tone heard;
  waitUntil(
      [&] {
        const auto before = heard.samples;
        heard = measure(firstChannel(path, channels));
        return heard.seconds > 1 && (heard.samples == before || heard.samples > heard.last + 48000);
      },
      std::chrono::seconds(10), [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  return heard;
}

// A private D-Bus daemon (session configuration) listening on a socket in a
// temporary folder. `exportAs` names the variable the test process sees it under
// (DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS).
class DBusBus {
 public:
  explicit DBusBus(std::string exportAs = "DBUS_SESSION_BUS_ADDRESS") : var_(std::move(exportAs)) {
    if (!haveProgram("dbus-daemon")) return;
    auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    daemon_ = Process({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, {},
                      (dir_ / "bus.log").string());
    ready_ = waitUntil([&] { return std::filesystem::exists(socket) || !daemon_.running(); }) && daemon_.running();
    if (ready_) {
      const char* old = std::getenv(var_.c_str());
      if (old) previous_ = old;
      setenv(var_.c_str(), address_.c_str(), 1);
    }
  }
  ~DBusBus() {
    daemon_.stop();
    if (!ready_) return;
    if (previous_) setenv(var_.c_str(), previous_->c_str(), 1);
    else unsetenv(var_.c_str());
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  std::string var_;
  TempDir dir_;
  Process daemon_;
  std::string address_;
  std::optional<std::string> previous_;
  bool ready_ = false;
};

// The accessibility bus (AT-SPI) of an X display, launched on a private session bus of its
// own; applications started with `environment()` (plus accessibility turned on) join it.
// Skips with `why()` where it cannot run (no launcher, no dbus-daemon, no xprop to see it).
class AccessibilityBus {
 public:
  explicit AccessibilityBus(const std::string& display) {
    const std::string launcher = "/usr/libexec/at-spi-bus-launcher";
    if (!haveProgram(launcher) || !haveProgram("xprop")) {
      why_ = "at-spi2-core or xprop is not installed";
      return;
    }
    if (!session_.ready()) {
      why_ = "no dbus-daemon for a session bus";
      return;
    }
    env_ = {{"HOME", home_.path().string()},
            {"XDG_RUNTIME_DIR", home_.path().string()},
            {"DBUS_SESSION_BUS_ADDRESS", session_.address()},
            {"DISPLAY", display}};
    launcher_ = Process({launcher, "--launch-immediately"}, env_);
    ready_ = waitUntil([&] {
      return run({"xprop", "-root", "AT_SPI_BUS"}, env_).find("unix:") != std::string::npos || !launcher_.running();
    }) && launcher_.running();
    if (!ready_) why_ = "the accessibility bus did not start";
  }
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& sessionBus() const { return session_.address(); }
  const std::map<std::string, std::string>& environment() const { return env_; }

 private:
  DBusBus session_;
  TempDir home_;
  std::map<std::string, std::string> env_;
  Process launcher_;
  bool ready_ = false;
  std::string why_;
};

inline bool haveDbusMock() {
  int st = -1;
  run({"/usr/bin/python3", "-c", "import dbusmock"}, {}, &st);
  return st == 0;
}

// python3-dbusmock serving one name on the bus whose address is given.
class DBusMock {
 public:
  // `args` after `python3 -m dbusmock`, e.g. {"--template", "logind"} or {name, path, interface}.
  DBusMock(const std::string& busAddress, bool systemBus, std::vector<std::string> args, std::string name,
           std::string path)
      : bus_(busAddress), system_(systemBus), name_(std::move(name)), path_(std::move(path)) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", systemBus ? "--system" : "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = {{systemBus ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", bus_}};
    proc_ = Process(argv, env, (dir_ / "mock.log").string());
    ready_ = waitUntil([&] {
      if (!proc_.running()) return true;
      int st = -1;
      call("org.freedesktop.DBus.Introspectable.Introspect", {}, &st);
      return st == 0;
    }) && proc_.running();
  }
  bool ready() const { return ready_; }
  // gdbus call on the mock's object (or another `path`); returns gdbus's output.
  std::string call(const std::string& method, std::vector<std::string> args = {}, int* status = nullptr,
                   const std::string& path = "") {
    std::vector<std::string> argv = {"gdbus", "call", "--address", bus_, "-d", name_, "-o",
                                     path.empty() ? path_ : path, "-m", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {}, status);
  }
  // The calls the mock has seen so far, as gdbus prints them.
  std::string calls(const std::string& path = "") { return call("org.freedesktop.DBus.Mock.GetCalls", {}, nullptr, path); }
  std::string log() {
    std::ifstream f(dir_ / "mock.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  TempDir dir_;
  std::string bus_;
  bool system_;
  std::string name_, path_;
  Process proc_;
  bool ready_ = false;
};

}  // namespace vztest
