// A client session over the real development link on loopback, with the test
// playing the host: a virtual SDL controller's buttons and axes arrive as gamepad
// datagrams, and the host's clipboard text and "bye" come back through.
#include <cstdlib>

#include "kit/link/tcp/TCPClientLink.h"
#include "kit/link/tcp/TCPHostLink.h"
#include "platform/Gamepads.h"
#include "tests/app/client/session/SessionFixture.h"

using namespace zuzoze;
using vztest::pumpUntil;

namespace {

constexpr TCPLinkOptions options{8'000'000, 1.0, 10.0};

class LoopbackTest : public vztest::SessionFixture {
 protected:
  void SetUp() override {
    hostLink = TCPHostLink::make("Studio", 0, std::nullopt, std::nullopt, options);
    hostLink->start().get();
    SavedHost saved;
    saved.id = saved.name = "Studio";
    saved.address = "127.0.0.1:" + std::to_string(*hostLink->boundPort());
    auto clientLink = std::make_shared<TCPClientLink>("Desk", options);
    clientSide = clientLink->connect(saved).get();
    hostSide = *hostLink->sessions()->next(std::chrono::seconds(10));
  }
  void TearDown() override {
    session.reset();
    hostSide->close();
    hostLink->stop();
  }

  // Reads what the client sent, without blocking the event loop the client needs.
  void drainHost() {
    while (auto e = hostSide->events()->tryNext()) {
      if (auto* c = e->as<LinkEvent::Control>()) controls.push_back(ControlMessage::decode(c->bytes));
      if (auto* d = e->as<LinkEvent::Datagram>())
        if (auto dg = Datagram::decode(d->bytes)) received.push_back(*dg);
    }
  }
  std::optional<GamepadState> lastPad(std::uint8_t id) {
    std::optional<GamepadState> out;
    for (auto& d : received)
      if (auto* g = std::get_if<datagram::Gamepad>(&d.message); g && g->id == id) out = g->state;
    return out;
  }

  std::shared_ptr<TCPHostLink> hostLink;
  std::shared_ptr<LinkSession> clientSide, hostSide;
  std::vector<ControlMessage> controls;
  std::vector<Datagram> received;
};

}  // namespace

TEST_F(LoopbackTest, VirtualControllerReachesTheHostAsGamepadDatagrams) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  auto pad = platform::VirtualGamepad::attach();
  if (!pad) GTEST_SKIP() << "SDL's game-controller subsystem cannot start here";

  vzclient::PlimServices s;
  s.makeSound = quietSound;
  s.holdsWakeLock = false;
  s.gamepads = platform::GamepadHub::shared();
  session = vzclient::PlimSession::make(host(), clientSide, Viewport{1280, 800, 1, "window"}, {}, false, std::nullopt, s);
  session->start();
  ASSERT_TRUE(pumpUntil([&] { return drainHost(), !controls.empty(); }));
  EXPECT_EQ(controls[0].kind(), ControlMessage::Kind::hello);
  ASSERT_TRUE(pumpUntil([&] { return !session->controllers().empty(); }));

  hostSide->sendControl(ControlMessage::welcome(welcome({"gamepad", "clipboard"})).encoded());
  ASSERT_TRUE(pumpUntil([&] {
    drainHost();
    for (auto& m : controls)
      if (m.kind() == ControlMessage::Kind::gamepad) return true;
    return false;
  }));

  pad->setButton(platform::VirtualGamepad::a, true);
  pad->setButton(platform::VirtualGamepad::rightShoulder, true);
  pad->setAxis(platform::VirtualGamepad::leftX, -32768);
  pad->setAxis(platform::VirtualGamepad::leftY, -32768);  // pushed up
  pad->setAxis(platform::VirtualGamepad::leftTrigger, 32767);
  ASSERT_TRUE(pumpUntil([&] {
    drainHost();
    auto s = lastPad(0);
    return s && s->buttons == 0x1200;
  })) << "no pressed state arrived";
  auto state = *lastPad(0);
  EXPECT_EQ(state.leftX, -32767);
  EXPECT_EQ(state.leftY, 32767);
  EXPECT_EQ(state.leftTrigger, 255);

  pad->setButton(platform::VirtualGamepad::a, false);
  ASSERT_TRUE(pumpUntil([&] { return drainHost(), lastPad(0) && lastPad(0)->buttons == 0x0200; }));

  // The host's clipboard and its goodbye come back over the same link.
  hostSide->sendControl(ControlMessage::clipboard({"über"}).encoded());
  hostSide->sendControl(ControlMessage::bye("host quitting").encoded());
  std::optional<std::string> ended;
  session->onEnded = [&](const std::string& m, const std::string&) { ended = m; };
  ASSERT_TRUE(pumpUntil([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "The host ended the session: host quitting");
}
