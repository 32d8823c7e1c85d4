#include <gtest/gtest.h>

#include <cmath>

#include "kit/input/Datagram.h"

using namespace zuzoze;
using namespace zuzoze::datagram;

TEST(Datagram, EveryCaseRoundTripsAtItsWireSize) {
  GamepadState pad;
  pad.buttons = GamepadButton::a | GamepadButton::up;
  pad.leftTrigger = 200;
  pad.leftX = -32767;
  pad.rightY = 12;
  struct Case {
    DatagramMessage message;
    std::size_t size;
  } cases[] = {
      {PointerRelative{1.5f, -2.25f}, 11},
      {PointerAbsolute{{100, 65535}}, 7},
      {Scroll{0.5f, -7.0f, ScrollPhase::mayBegin, MomentumPhase::ended}, 13},
      {Zoom{1.25f, GesturePhase::cancelled}, 8},
      {Wheel{-120, 240}, 7},
      {MouseMotion{-3, 4}, 7},
      {Gamepad{3, pad}, 16},
      {datagram::Pen{PenSample{1, 2, 3, -90, 90, 359}}, 13},
      {CursorPosition{{5, 6}, true, 0xDEADBEEF, false}, 12},
  };
  for (const auto& c : cases) {
    const Datagram d{0xBEEF, c.message};
    const Bytes bytes = d.encoded();
    EXPECT_EQ(bytes.size(), c.size) << int(typeByte(c.message));
    EXPECT_EQ(Datagram::decode(bytes), d) << int(typeByte(c.message));
    Bytes longer = bytes;
    longer.insert(longer.end(), {1, 2, 3});
    EXPECT_EQ(Datagram::decode(longer), d);  // trailing bytes are ignored
    for (std::size_t n = 0; n < bytes.size(); ++n)
      EXPECT_FALSE(Datagram::decode(ByteView(bytes).first(n))) << int(bytes[0]) << " cut at " << n;
  }
  EXPECT_EQ((Datagram{0x1234, PointerAbsolute{{0, 0}}}.encoded()), (Bytes{0x02, 0x12, 0x34, 0, 0, 0, 0}));
  EXPECT_EQ((Datagram{0, Zoom{1, GesturePhase::began}}.encoded())[7], 1);
}

TEST(Datagram, InvalidFieldsAndForeignTypesGiveNothing) {
  const Bytes rejected[] = {
      {0x04, 0, 0, 0x3F, 0x80, 0, 0, 0},                          // zoom phase 0
      {0x04, 0, 0, 0x3F, 0x80, 0, 0, 5},                          // zoom phase 5
      {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4},                 // momentum 4
      {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0},                 // scroll phase 6
      {0x08, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},        // pad 4
      {0x05, 0, 1, 1, 0xAA}, {0x11, 0, 1, 2, 0xAA}, {0x00, 0, 0}, {0x0A, 0, 0, 0, 0, 0, 0}, {}};
  for (const Bytes& b : rejected) EXPECT_FALSE(Datagram::decode(b));
  const auto scroll = Datagram::decode(Bytes{0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 3});
  ASSERT_TRUE(scroll);
  EXPECT_EQ(std::get<Scroll>(scroll->message).phase, ScrollPhase::mayBegin);
  const auto cursor = Datagram::decode(Bytes{0x10, 0, 0, 0, 1, 0, 2, 0xFF, 0, 0, 0, 9});
  ASSERT_TRUE(cursor);
  const auto& c = std::get<CursorPosition>(cursor->message);
  EXPECT_TRUE(c.visible && c.inPicture);
  EXPECT_EQ(c.shapeID, 9u);
  // The pen case clamps like the pen sample reader.
  const auto pen = Datagram::decode(Bytes{0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x7F, 0x01, 0x90});
  ASSERT_TRUE(pen);
  const auto& s = std::get<datagram::Pen>(pen->message).sample;
  EXPECT_EQ(s.tiltX, -90);
  EXPECT_EQ(s.tiltY, 90);
  EXPECT_EQ(s.twist, 40);
}

TEST(Datagram, SequencesAndPoints) {
  struct Case {
    std::uint16_t a, b;
    bool newer;
  } cases[] = {{1, 0, true}, {0, 65535, true}, {32767, 0, true}, {32768, 0, false}, {0, 32768, false}, {5, 5, false}};
  for (const auto& c : cases) EXPECT_EQ(Datagram::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;

  DatagramSequencer seq{65535};
  EXPECT_EQ(seq.make(Wheel{}).sequence, 65535);
  EXPECT_EQ(seq.make(Wheel{}).sequence, 0);

  EXPECT_EQ(NormalizedPoint::fromFractions(-0.2, 1.7), (NormalizedPoint{0, 65535}));
  EXPECT_EQ(NormalizedPoint::fromFractions(0.5, std::nan("")), (NormalizedPoint{32768, 0}));
  EXPECT_EQ((NormalizedPoint{65535, 0}).fractionX(), 1.0);
  EXPECT_TRUE((NormalizedPoint{1, 65534}).isInside());
  EXPECT_FALSE((NormalizedPoint{0, 100}).isInside());
}
