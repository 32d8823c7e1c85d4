#pragma once
// A client session over a fake link with a manual clock, fake sound devices, a
// fake clipboard and fake controllers; the test plays the host.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <thread>

#include "app/client/common/PlimLog.h"
#include "app/client/session/PlimSession.h"
#include "app/client/store/PlimSettings.h"
#include "kit/link/FakeLinkSession.h"
#include "platform/Clipboard.h"

namespace vztest {

class FakeClipboard : public platform::Clipboard {
 public:
  std::int64_t changeCount() override { return count; }
  std::vector<std::string> types() override { return types_; }
  std::optional<std::string> text() override { return text_; }
  void setText(const std::string& t) override {
    text_ = t;
    ++count;
  }
  std::int64_t count = 0;
  std::optional<std::string> text_;
  std::vector<std::string> types_;
};

class FakeHub : public platform::GamepadHub {
 public:
  std::vector<Change> poll() override { return std::exchange(changes, {}); }
  std::optional<platform::GamepadReading> read(int identity) override {
    if (!readings.count(identity)) return std::nullopt;
    return readings[identity];
  }
  std::vector<Change> changes;
  std::map<int, platform::GamepadReading> readings;
};

// Records what the session logs.
struct LogLines {
  LogLines() {
    vzclient::PlimLog::setObserver([this](const std::string& m) {
      std::lock_guard l(lock);
      lines.push_back(m);
    });
  }
  ~LogLines() { vzclient::PlimLog::setObserver(nullptr); }
  bool has(const std::string& text) {
    std::lock_guard l(lock);
    for (auto& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex lock;
  std::vector<std::string> lines;
};

template <class F>
bool pumpUntil(F&& ok, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SessionFixture : public testing::Test {
 protected:
  SessionFixture() {
    vzclient::UserDefaults::useFile(settingsDir.path() + "/client.conf");
    vzclient::PlimSettings::qualityOverride.reset();
    vzclient::PlimSettings::chroma444Override.reset();
  }
  ~SessionFixture() override {
    session.reset();
    vzclient::UserDefaults::useFile({});
  }

  vzclient::PlimHost host() {
    vzclient::PlimHost h;
    h.saved.id = "host-1";
    h.saved.name = "Studio";
    h.saved.address = "127.0.0.1:1";
    return h;
  }


 public:
  // Playback and microphone devices that accept and record nothing.
  static std::unique_ptr<vzclient::PlimSound> quietSound() {
    struct Out : platform::SoundOutputStream {
      void stop() override {}
    };
    struct In : platform::SoundInputStream {
      void stop() override {}
    };
    vzclient::PlimSound::Devices d;
    d.output = [](int, platform::SoundOutputStream::Pull) { return std::make_unique<Out>(); };
    d.input = [](platform::SoundInputStream::OnSamples) { return std::make_unique<In>(); };
    return std::make_unique<vzclient::PlimSound>(d);
  }

 protected:

  void make(vzclient::PlimOptions options = {}, std::optional<std::uint32_t> extra = std::nullopt,
            bool stowed = false) {
    vzclient::PlimServices s;
    s.clock = clock;
    s.clipboard = clipboard;
    s.applicationActive = [this] { return active; };
    s.makeSound = quietSound;
    s.gamepads = hub;
    s.holdsWakeLock = false;
    s.logsStats = logsStats;
    s.displayCardShown = [this] { return card; };
    s.showDisplayCard = [this](bool on) { card = on; };
    session = vzclient::PlimSession::make(host(), link, zuzoze::Viewport{1280, 800, 2, "window"}, options, stowed,
                                          extra, s);
  }

  // Messages the session sent, decoded.
  std::vector<zuzoze::ControlMessage> sent() {
    std::vector<zuzoze::ControlMessage> out;
    for (auto& b : link->sentControls()) out.push_back(zuzoze::ControlMessage::decode(b));
    return out;
  }
  std::vector<zuzoze::ControlMessage> sentSince(std::size_t from) {
    auto all = sent();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  std::vector<zuzoze::ControlMessage> sentOf(zuzoze::ControlMessage::Kind kind) {
    std::vector<zuzoze::ControlMessage> out;
    for (auto& m : sent())
      if (m.kind() == kind) out.push_back(m);
    return out;
  }
  std::vector<zuzoze::Datagram> datagrams() {
    std::vector<zuzoze::Datagram> out;
    for (auto& b : link->sentDatagrams())
      if (auto d = zuzoze::Datagram::decode(b)) out.push_back(*d);
    return out;
  }

  // Delivers a host message and waits until the session handled it: a window list
  // with a fresh id follows it, and messages are handled in order.
  void deliver(const zuzoze::ControlMessage& m) {
    link->deliver(zuzoze::LinkEvent::control(m.encoded()));
    zuzoze::WindowInfo marker;
    marker.id = ++markers;
    link->deliver(zuzoze::LinkEvent::control(zuzoze::ControlMessage::windows({{marker}}).encoded()));
    ASSERT_TRUE(pumpUntil(
        [&] { return !session->displays().windows().empty() && session->displays().windows()[0].id == markers; }));
  }

  zuzoze::HostWelcome welcome(std::vector<std::string> features, std::optional<std::string> platform = "macos") {
    zuzoze::StreamDescription s;
    s.codec = "hevc";
    s.width = 1920;
    s.height = 1080;
    s.fps = 60;
    s.bitrate = 20000000;
    return zuzoze::HostWelcome(1, "Studio", s, "inject", std::move(features), platform);
  }
  void welcomeWith(std::vector<std::string> features, std::optional<std::string> platform = "macos") {
    deliver(zuzoze::ControlMessage::welcome(welcome(std::move(features), std::move(platform))));
  }

  std::shared_ptr<vzclient::ManualClock> clock = std::make_shared<vzclient::ManualClock>();
  std::shared_ptr<zuzoze::FakeLinkSession> link = std::make_shared<zuzoze::FakeLinkSession>("Studio");
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::shared_ptr<vzclient::PlimSession> session;
  QTemporaryDir settingsDir;
  bool card = false;
  bool active = true;  // the application's state for the clipboard watch
  bool logsStats = false;
  std::uint64_t markers = 1000;
};

}  // namespace vztest
