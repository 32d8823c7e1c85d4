#pragma once
// A streaming session over a fake link with a recording input connection, and a display
// source that draws the test pattern but answers like a display capture (its pixel size and
// the calls it got are the test's to set and read).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/host/session/StreamingSession.h"
#include "tests/app/host/SessionEnv.h"
#include "app/host/capture/TestPatternSource.h"
#include "kit/link/FakeLinkSession.h"
#include "platform/FakeDesktopInput.h"
#include "tests/app/host/Pump.h"

namespace vztest {

// The test pattern at the size asked, under the name "display", with a mode of `pixels`.
class FakeDisplaySource final : public vzhost::CaptureSource {
 public:
  struct Calls {
    int starts = 0, resizes = 0, regions = 0, stops = 0;
  };
  FakeDisplaySource(zuzoze::Rect frame, std::optional<zuzoze::Size> pixels)
      : frame_(frame), pixels_(pixels), pattern_(std::make_shared<vzhost::TestPatternSource>(frame, "fake", false, false)) {}

  std::string name() const override { return "display"; }
  std::optional<double> contentAspect() const override { return frame_.width / frame_.height; }
  zuzoze::Rect desktopFrame() const override { return frame_; }
  void start(int width, int height, int fps, vzhost::FrameSink& sink) override {
    note(&Calls::starts);
    if (failStart) throw vzhost::CaptureError(vzhost::CaptureError::Kind::noDisplay);
    pattern_->start(width, height, fps, sink);
  }
  void resize(int width, int height) override {
    note(&Calls::resizes);
    pattern_->resize(width, height);
  }
  void stop() override {
    note(&Calls::stops);
    pattern_->stop();
  }
  std::optional<zuzoze::Size> contentPixels() const override { return pixels_; }
  void setRegion(const std::optional<zuzoze::StreamRegion>& region, int width, int height) override {
    note(&Calls::regions);
    pattern_->setRegion(region, width, height);
  }
  bool hdr() const override { return false; }
  bool fullChroma() const override { return false; }
  void onDisplayChange(std::function<void()> changed) override {
    std::lock_guard g(lock_);
    displayChanged_ = std::move(changed);
  }
  // What a capture does when it sees its display change.
  void reportDisplayChange() {
    std::function<void()> changed;
    {
      std::lock_guard g(lock_);
      changed = displayChanged_;
    }
    if (changed) changed();
  }

  Calls calls() const {
    std::lock_guard g(lock_);
    return calls_;
  }
  bool failStart = false;

 private:
  void note(int Calls::*which) {
    std::lock_guard g(lock_);
    ++(calls_.*which);
  }
  const zuzoze::Rect frame_;
  const std::optional<zuzoze::Size> pixels_;
  const std::shared_ptr<vzhost::TestPatternSource> pattern_;
  mutable std::mutex lock_;
  Calls calls_;
  std::function<void()> displayChanged_;
};

inline std::vector<vzhost::HostDisplay> twoDisplays() {
  vzhost::HostDisplay main{1, "Main", {0, 0, 1280, 720}, true, {1280, 720}};
  vzhost::HostDisplay side{2, "Side", {1280, 0, 800, 600}, false, {800, 600}};
  return {main, side};
}

// The host controller as a session sees it: admits as `admission` says (the main session when
// it is empty) and counts the ends.
struct SessionHostRecord final : vzhost::SessionHost {
  std::function<vzhost::StreamingSession::Admission(const zuzoze::ClientHello&)> admission;
  std::shared_ptr<std::atomic<int>> ends = std::make_shared<std::atomic<int>>(0);

  vzhost::StreamingSession::Admission admit(const std::shared_ptr<vzhost::StreamingSession>&,
                                            const zuzoze::ClientHello& hello) override {
    return admission ? admission(hello) : vzhost::StreamingSession::Admission::main();
  }
  void updated(const std::shared_ptr<vzhost::StreamingSession>&) override {}
  void ended(const std::shared_ptr<vzhost::StreamingSession>&) override { ++*ends; }
};

struct Rig {
  std::shared_ptr<zuzoze::FakeLinkSession> link = std::make_shared<zuzoze::FakeLinkSession>("Laptop", "device-1");
  std::shared_ptr<platform::FakeDesktopInput::Log> posted = std::make_shared<platform::FakeDesktopInput::Log>();
  std::shared_ptr<SessionHostRecord> host = std::make_shared<SessionHostRecord>();
  std::shared_ptr<vzhost::StreamingSession> session;
  std::atomic<int>& ended = *host->ends;

  // `adjust` changes the environment before the session is made, `adjustInput` the injector's.
  explicit Rig(vzhost::HostOptions options = {}, vzhost::CaptureSourceKind kind = vzhost::CaptureSourceKind::testPattern,
               const std::function<void(SessionEnv&)>& adjust = {},
               const std::function<void(vzhost::InputInjector::Environment&)>& adjustInput = {}) {
    vzhost::InputInjector::Environment input;
    input.openInput = [this]() -> std::unique_ptr<platform::DesktopInput> {
      return std::make_unique<platform::FakeDesktopInput>(posted);
    };
    input.uptime = [] { return 100.0; };
    input.scheduleSummary = [](std::function<void()>) {};
    if (adjustInput) adjustInput(input);
    auto injector = std::make_shared<vzhost::InputInjector>(options.inputMode, zuzoze::Rect{0, 0, 1280, 720}, input);
    SessionEnv env;
    env.listDisplays = [](int) { return twoDisplays(); };
    env.wakeInfo = [] { return zuzoze::WakeInfo{"00:11:22:33:44:55", std::string("10.0.0.2"), std::nullopt}; };
    env.hostName = [] { return std::string("Host"); };
    env.micOutput = [](const std::optional<std::string>&) { return std::optional<vzhost::OutputDevice>(); };
    env.watchCursor = false;
    env.watchClipboard = false;
    env.watchTextFocus = false;
    env.sessionHost = host;
    if (adjust) adjust(env);
    session = std::make_shared<vzhost::StreamingSession>(link, options, kind, injector, env.made());
    session->start();
  }
  ~Rig() {
    link->end("test over");
    EXPECT_TRUE(pumpUntil([&] { return ended > 0; }, std::chrono::seconds(30))) << "the session did not end";
    // Its own threads may still be taking it down, closing their X connections: an X server the
    // test started must outlive that.
    session.reset();
    EXPECT_TRUE(pumpUntil([] { return vzhost::StreamingSession::remaining() == 0; }, std::chrono::seconds(30)))
        << "the session was not taken down";
  }
  void send(const zuzoze::ControlMessage& m) { link->deliver(zuzoze::LinkEvent::control(m.encoded())); }
  std::vector<zuzoze::ControlMessage> sent() {
    std::vector<zuzoze::ControlMessage> out;
    for (const auto& b : link->sentControls()) out.push_back(zuzoze::ControlMessage::decode(b));
    return out;
  }
  std::vector<zuzoze::ControlMessage> sentOf(zuzoze::ControlMessage::Kind kind) {
    std::vector<zuzoze::ControlMessage> out;
    for (auto& m : sent())
      if (m.kind() == kind) out.push_back(m);
    return out;
  }
  std::optional<zuzoze::ControlMessage> waitSent(zuzoze::ControlMessage::Kind kind,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<zuzoze::ControlMessage> found;
    pumpUntil(
        [&] {
          for (auto& m : sent())
            if (m.kind() == kind) {
              found = m;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  // Sends a ping after what was sent before and waits for its pong, then for the stream's changes
  // and the services' work queued before it, then for the pong of one more ping, which the link
  // gets after what they sent: the session has handled everything before it.
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto id = ping();
    if (!pumpUntil([&] { return ponged(id); }, limit)) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    session->afterQueued([done] { *done = true; });
    if (!pumpUntil([&] { return done->load(); }, limit)) return false;
    const auto last = ping();
    return pumpUntil([&] { return ponged(last); }, limit);
  }
  // Whether the pong to a ping sent now comes within `limit`, the main thread's events not run
  // meanwhile (as while the desktop holds it).
  bool answersPing(std::chrono::milliseconds limit) {
    const auto id = ping();
    return waitUntil([&] { return ponged(id); }, limit);
  }

 private:
  std::uint32_t ping() {
    const auto id = ++pings_;
    send(zuzoze::ControlMessage::ping(zuzoze::ClockPing{id, 0}));
    return id;
  }
  bool ponged(std::uint32_t id) {
    for (auto& m : sentOf(zuzoze::ControlMessage::Kind::pong))
      if (m.as<zuzoze::ClockPong>().id == id) return true;
    return false;
  }
  std::uint32_t pings_ = 1000;
};

inline std::vector<zuzoze::ControlMessage::Kind> kinds(const std::vector<zuzoze::ControlMessage>& v) {
  std::vector<zuzoze::ControlMessage::Kind> k;
  for (auto& m : v) k.push_back(m.kind());
  return k;
}

}  // namespace vztest
