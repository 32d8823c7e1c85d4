#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/input/GamepadSender.h"
#include "kit/protocol/ByteReader.h"
#include "kit/protocol/ByteWriter.h"

using namespace zuzoze;

TEST(GamepadState, AxisAndTriggerClampAndRoundHalfAway) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float in;
    int axis;
    int trigger;
  } cases[] = {
      {-1.0f, -32767, 0}, {-5.0f, -32767, 0}, {1.0f, 32767, 255}, {7.0f, 32767, 255},
      {0.5f, 16384, 128}, {-0.5f, -16384, 0}, {-0.1f, -3277, 0},  {0.0f, 0, 0},
      {nan, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GamepadState::axis(c.in), c.axis) << c.in;
    EXPECT_EQ(GamepadState::trigger(c.in), c.trigger) << c.in;
  }
  EXPECT_EQ(GamepadState::axis(-std::numeric_limits<float>::infinity()), -32767);
}

TEST(GamepadState, WireOrderIsButtonsTriggersThenAxes) {
  const GamepadState s{GamepadButton::a | GamepadButton::up, 1, 255, -1, 2, -32767, 32767};
  ByteWriter w;
  s.write(w);
  EXPECT_EQ(w.data(), (Bytes{0x10, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x80, 0x01, 0x7F, 0xFF}));
  ByteReader r(w.data());
  EXPECT_EQ(GamepadState::read(r), s);
  const Bytes shortInput(w.data().begin(), w.data().end() - 1);
  ByteReader rs(shortInput);
  EXPECT_EQ(GamepadState::read(rs), std::nullopt);
}

TEST(GamepadSender, SlotsConnectOnceAndReportFreeSlots) {
  GamepadSender s;
  EXPECT_FALSE(s.connect(4, true));
  EXPECT_FALSE(s.connect(-1, true));
  EXPECT_FALSE(s.connect(1, false));  // already empty
  EXPECT_TRUE(s.connect(0, true));
  EXPECT_FALSE(s.connect(0, true));
  EXPECT_TRUE(s.connect(2, true));
  EXPECT_EQ(s.connected(), (std::vector<int>{0, 2}));
  EXPECT_EQ(s.freeSlot(), 1);
  EXPECT_TRUE(s.connect(1, true));
  EXPECT_TRUE(s.connect(3, true));
  EXPECT_EQ(s.freeSlot(), std::nullopt);
  EXPECT_FALSE(s.isConnected(7));
  s.reset();
  EXPECT_TRUE(s.connected().empty());
  EXPECT_EQ(s.freeSlot(), 0);
}

TEST(GamepadSender, SetSendsChangesOnly) {
  GamepadSender s;
  EXPECT_FALSE(s.set(0, {}, 1.0));  // empty slot
  s.connect(0, true);
  EXPECT_TRUE(s.set(0, {}, 1.0));   // rest state, never sent yet
  EXPECT_FALSE(s.set(0, {}, 1.1));  // unchanged and sent
  EXPECT_TRUE(s.set(0, GamepadState{GamepadButton::b}, 1.2));
}

TEST(GamepadSender, ChangeIsRepeatedTwiceThenKeptAlive) {
  GamepadSender s;
  s.connect(1, true);
  s.connect(3, true);
  // A freshly connected pad's rest state goes out at the first tick.
  using Sent = std::vector<std::pair<int, GamepadState>>;
  EXPECT_EQ(s.due(9.95), (Sent{{1, {}}, {3, {}}}));
  const GamepadState pressed{GamepadButton::x};
  ASSERT_TRUE(s.set(1, pressed, 10.0));
  s.set(3, {}, 10.0);  // unchanged: pad 3 stays on keep-alive pacing
  const struct {
    double at;
    Sent sent;
  } steps[] = {
      {10.010, {}},
      {10.020, {{1, pressed}}},  // first repeat
      {10.040, {{1, pressed}}},  // second repeat
      {10.100, {{3, {}}}},       // pad 3's keep-alive; pad 1 sent 0.06 ago
      {10.150, {{1, pressed}}},  // pad 1's keep-alive
  };
  for (const auto& st : steps) EXPECT_EQ(s.due(st.at), st.sent) << st.at;
}

TEST(GamepadSender, TicksOfExactlyTheRepeatPeriodCount) {
  GamepadSender s;
  s.connect(0, true);
  s.set(0, GamepadState{GamepadButton::a}, 10.0);
  EXPECT_EQ(s.due(10.0 + GamepadSender::tick).size(), 1u);
}
