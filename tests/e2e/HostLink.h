#pragma once
// The host executable and the test client over the development link, for end-to-end tests:
// starting both, writing control messages and waiting for the ones that come back. The host
// also runs on the real transport through a rendezvous service, with the client role of the
// executable pairing from the link in its status QR code.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/ControlMessage.h"
#include "tests/e2e/LineProcess.h"
#include "tests/support/Hex.h"
#include "tests/support/Peers.h"

namespace vztest {

inline std::string json(const zuzoze::ControlMessage& m) {
  auto b = m.encoded();
  return std::string(b.begin(), b.end());
}

inline std::string hello(const std::string& name, std::vector<std::string> features, int w = 1280, int h = 720,
                         std::optional<std::uint32_t> extraDisplay = std::nullopt,
                         std::vector<std::string> codecs = {"hevc"}) {
  return json(zuzoze::ControlMessage::hello(zuzoze::ClientHello(1, name, zuzoze::Viewport{w, h, 1.0, "window"},
                                                                std::move(codecs), std::move(features), "linux",
                                                                extraDisplay)));
}

inline bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The first control message of a kind from line `from` on, decoded.
inline std::optional<zuzoze::ControlMessage> waitControl(LineProcess& client, zuzoze::ControlMessage::Kind kind,
                                                         std::chrono::milliseconds limit, std::size_t from = 0,
                                                         std::size_t* at = nullptr) {
  const auto tag = "\"t\":\"" + std::string(zuzoze::ControlMessage::typeName(kind)) + "\"";
  auto line = client.waitFor(
      [&](const std::string& l) { return startsWith(l, "control ") && l.find(tag) != std::string::npos; }, limit, from,
      at);
  if (!line) return std::nullopt;
  auto body = line->substr(8);
  return zuzoze::ControlMessage::decode(zuzoze::Bytes(body.begin(), body.end()));
}

// The environment of the executable under test: its X display, a home and configuration of
// its own, and its windows drawn offscreen unless it is to show `windows` on the display.
inline std::vector<std::pair<std::string, std::string>> appEnvironment(const std::string& display,
                                                                       const std::filesystem::path& home,
                                                                       bool windows = false) {
  std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display},
                                                       {"HOME", home.string()},
                                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                                       {"XDG_STATE_HOME", (home / ".local/state").string()},
                                                       {"SDL_VIDEODRIVER", "dummy"},
                                                       {"SDL_AUDIODRIVER", "dummy"}};
  if (!windows) env.push_back({"QT_QPA_PLATFORM", "offscreen"});
  return env;
}

// The first "vuzorud://" link in a program's output (which also holds its complaints), to its line end.
inline std::string linkIn(const std::string& text) {
  auto at = text.find("vuzorud://");
  return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

// vuzorud's host role on an X display. Over the development link (no `serviceURL`) it listens on
// a loopback port of its own and `link` is its development link; over the real transport it
// uses the rendezvous service at `serviceURL` with its identity in `home`/state, opens pairing
// and `link` is the pairing link read from the QR code of its status snapshot.
class HostProcess {
 public:
  HostProcess(const std::string& display, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {},
              const std::optional<std::string>& serviceURL = std::nullopt)
      : display_(display), args_(std::move(args)), env_(std::move(env)), serviceURL_(serviceURL) {
    launch();
  }
  LineProcess& operator*() { return *process; }
  LineProcess* operator->() { return process.get(); }

  // Ends this run (SIGTERM) and starts the host again with the same arguments and home, so
  // with its identity and paired devices; over the real transport it opens a new pairing link.
  void restart() {
    process.reset();
    link.clear();
    launch();
  }

  TempDir home;
  std::unique_ptr<LineProcess> process;
  std::string link;
  std::string deviceID;  // over the real transport

 private:
  void launch() {
    std::vector<std::string> argv{VZ_VUZORUD};
    const auto snapshot = (home.path() / "status.png").string();
    if (serviceURL_)
      argv.insert(argv.end(), {"--service", *serviceURL_, "--allow-loopback", "--state",
                               (home.path() / "state").string(), "--snapshot-status", snapshot});
    else
      argv.insert(argv.end(), {"--tcp-listen", "127.0.0.1:0"});
    argv.insert(argv.end(), args_.begin(), args_.end());
    auto all = appEnvironment(display_, home.path());
    // The host drives the X display it is given, whatever session the tests run in.
    all.push_back({"XDG_SESSION_TYPE", "x11"});
    all.insert(all.end(), env_.begin(), env_.end());
    process = std::make_unique<LineProcess>(argv, all);
    if (!serviceURL_) {
      if (auto line = process->waitForText("link: listening at ", std::chrono::seconds(15)))
        link = line->substr(line->find("vuzorud://"));
      return;
    }
    if (auto line = process->waitForText("identity: host device id ", std::chrono::seconds(15)))
      deviceID = line->substr(line->find(" id ") + 4, 64);
    if (process->waitForText("snapshot: status window written", std::chrono::seconds(15)))
      link = linkIn(run({"zbarimg", "-q", "--raw", snapshot}));
  }

  std::string display_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<std::string> serviceURL_;
};

// The host role over the real transport, through the rendezvous service at `serviceURL`.
inline std::unique_ptr<HostProcess> serviceHost(const std::string& display, std::vector<std::string> args,
                                                const std::string& serviceURL) {
  return std::make_unique<HostProcess>(display, std::move(args), std::vector<std::pair<std::string, std::string>>{},
                                       serviceURL);
}

// xrandr on `display`; its output.
inline std::string xrandr(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xrandr");
  return run(args, {{"DISPLAY", display}});
}

// An Xvfb started wide runs at 1280x720, so that a virtual display finds room beside it.
// Whether it does.
inline bool runAt1280x720(const std::string& display) {
  xrandr(display, {"--newmode", "1280x720", "74.25", "1280", "1390", "1430", "1650", "720", "725", "730", "750"});
  xrandr(display, {"--addmode", "screen", "1280x720"});
  xrandr(display, {"--output", "screen", "--mode", "1280x720", "--fb", "1280x720"});
  return xrandr(display, {}).find("current 1280 x 720") != std::string::npos;
}

// vuzorud's client role over the real transport, with its identity and saved hosts in `state`
// (kept by the caller, so a later launch is the same device). Its own host role uses the same
// service, so it reaches no service elsewhere.
inline std::unique_ptr<LineProcess> appClient(const std::string& display, const std::filesystem::path& state,
                                              const std::string& serviceURL, const std::string& name,
                                              std::vector<std::string> args,
                                              std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<std::string> argv{VZ_VUZORUD,        "--state",       state.string(), "--service", serviceURL,
                                "--allow-loopback", "--name", name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto all = appEnvironment(display, state.parent_path());
  all.insert(all.end(), env.begin(), env.end());
  return std::make_unique<LineProcess>(argv, all);
}

// The test client (tools/vz_test_client), connected.
inline std::unique_ptr<LineProcess> testClient(const std::string& link, const std::string& name,
                                               std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{VZ_TOOL_vz_test_client, link, "--name", name};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto c = std::make_unique<LineProcess>(argv);
  c->waitForText("connected ", std::chrono::seconds(10));
  return c;
}

// The test client's mean Y, Cb, Cr of a rectangle of its newest picture; -1 each when no answer came.
inline std::array<double, 3> probe(LineProcess& client, int x, int y, int w, int h) {
  const auto before = client.lines().size();
  client.write("probe " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
               std::to_string(h));
  std::array<double, 3> v{-1, -1, -1};
  if (auto line = client.waitForText("probe ", std::chrono::seconds(5), before))
    std::sscanf(line->c_str(), "probe %lf %lf %lf", &v[0], &v[1], &v[2]);
  return v;
}

}  // namespace vztest
