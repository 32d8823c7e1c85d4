#pragma once
// The host executable and the test client over the development link, for end-to-end tests:
// starting both, writing control messages and waiting for the ones that come back.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/ControlMessage.h"
#include "tests/e2e/LineProcess.h"
#include "tests/support/Peers.h"

namespace vztest {

inline std::string json(const zuzoze::ControlMessage& m) {
  auto b = m.encoded();
  return std::string(b.begin(), b.end());
}

inline std::string hello(const std::string& name, std::vector<std::string> features, int w = 1280, int h = 720) {
  return json(zuzoze::ControlMessage::hello(zuzoze::ClientHello(1, name, zuzoze::Viewport{w, h, 1.0, "window"},
                                                                {"hevc"}, std::move(features), "linux")));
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

// vuzorud's host role on an X display, listening on a loopback port of its own.
class HostProcess {
 public:
  HostProcess(const std::string& display, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv{VZ_VUZORUD, "--tcp-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.begin(), {{"DISPLAY", display},
                             {"QT_QPA_PLATFORM", "offscreen"},
                             {"HOME", home.path().string()},
                             {"XDG_CONFIG_HOME", (home.path() / "config").string()}});
    process = std::make_unique<LineProcess>(argv, env);
    if (auto line = process->waitForText("link: listening at ", std::chrono::seconds(15)))
      link = line->substr(line->find("vuzorud://"));
  }
  LineProcess& operator*() { return *process; }
  LineProcess* operator->() { return process.get(); }

  TempDir home;
  std::unique_ptr<LineProcess> process;
  std::string link;
};

// The test client (tools/vz_test_client), connected.
inline std::unique_ptr<LineProcess> testClient(const std::string& link, const std::string& name,
                                               std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{VZ_TOOL_vz_test_client, link, "--name", name};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto c = std::make_unique<LineProcess>(argv);
  c->waitForText("connected ", std::chrono::seconds(10));
  return c;
}

}  // namespace vztest
