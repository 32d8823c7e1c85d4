#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kit/input/HostPen.h"
#include "kit/input/PenDatagram.h"

using namespace zuzoze;

namespace {
PenSample at(std::uint16_t x, std::uint16_t pressure = 0) { return PenSample{x, 100, pressure, 0, 0, 0}; }
}  // namespace

TEST(PenSample, FractionsClampAndRound) {
  auto twist = [](float t) { return penSampleFromFractions(0, 0, 0, 0, 0, t).twist; };
  EXPECT_EQ(twist(-30), 330);
  EXPECT_EQ(twist(725), 5);
  EXPECT_EQ(twist(359.6f), 0);
  EXPECT_EQ(twist(std::nanf("")), 0);
  auto tiltX = [](float t) { return penSampleFromFractions(0, 0, 0, t, 0, 0).tiltX; };
  EXPECT_EQ(tiltX(-120), -90);
  EXPECT_EQ(tiltX(45.5f), 46);
  EXPECT_EQ(tiltX(std::nanf("")), 0);
  EXPECT_EQ(penSampleFromFractions(0, 0, 0.5f, 0, 0, 0).pressure, 32768);
  EXPECT_EQ(penSampleFromFractions(0, 0, std::nanf(""), 0, 0, 0).pressure, 0);
  EXPECT_EQ(penSampleFromFractions(1.5, 0.5, 2, 0, 0, 0).x, 65535);
  const auto upright = penTilt(std::numbers::pi / 2, 1.0);
  EXPECT_NEAR(upright.x, 0, 1e-5);
  EXPECT_NEAR(upright.y, 0, 1e-5);
  EXPECT_NEAR(penTilt(std::numbers::pi / 4, 0).x, 45, 1e-4);
}

TEST(PenDatagram, WireFormAndShortTails) {
  const PenDatagram plain{7, at(1), std::nullopt, {at(2)}};
  EXPECT_EQ(plain.encoded().size(), 13u);  // no index: no earlier samples either
  const PenDatagram indexed{7, at(1), 7, {}};
  EXPECT_EQ(indexed.encoded().size(), 15u);
  EXPECT_EQ(PenDatagram::decode(indexed.encoded()), indexed);

  Bytes b = PenDatagram{9, at(1), std::nullopt, {}}.encoded();
  b.push_back(0xAA);
  EXPECT_EQ(PenDatagram::decode(b)->index, std::nullopt);
  b.push_back(0x05);
  EXPECT_EQ(PenDatagram::decode(b)->index, 0xAA05);
  EXPECT_TRUE(PenDatagram::decode(b)->earlier.empty());
  const Bytes e = PenDatagram{0, at(3), 1, {at(4)}}.encoded();
  b.insert(b.end(), e.begin() + 15, e.end());
  b.insert(b.end(), {1, 2, 3, 4, 5});
  EXPECT_EQ(PenDatagram::decode(b)->earlier, std::vector<PenSample>{at(4)});

  const PenDatagram full{1, at(1), 2, std::vector<PenSample>(7, at(9))};
  EXPECT_EQ(full.encoded().size(), 85u);
  EXPECT_FALSE(PenDatagram::decode(Bytes{0x01, 0, 0}));
  EXPECT_FALSE(PenDatagram::decode(Bytes(12, 0x09)));
}

TEST(PenSenderReceiver, IndicesHistoryAndRecovery) {
  PenSender sender;
  EXPECT_EQ(sender.state(), 65535);
  PenDatagram d;
  for (std::uint16_t i = 0; i < 9; ++i) d = sender.sample(i, at(i));
  EXPECT_EQ(d.index, 8);
  EXPECT_EQ(d.earlier, (std::vector<PenSample>{at(7), at(6), at(5), at(4), at(3), at(2), at(1)}));
  EXPECT_EQ(sender.state(), 8);
  EXPECT_TRUE(sender.sample(9, at(9)).earlier.empty());

  PenReceiver r;
  r.state(10);
  const std::vector<PenSample> earlier{at(12), at(11), at(10)};
  EXPECT_EQ(r.datagram({0, at(13), 13, earlier}), (std::vector<PenSample>{at(11), at(12), at(13)}));
  EXPECT_TRUE(r.datagram({0, at(13), 13, earlier}).empty());
  EXPECT_TRUE(r.datagram({0, at(12), 12, {}}).empty());
  EXPECT_EQ(r.datagram({0, at(14), 14, earlier}), std::vector<PenSample>{at(14)});
  r.state(65535);
  EXPECT_EQ(r.datagram({0, at(0), 0, earlier}), std::vector<PenSample>{at(0)});
  const std::vector<PenSample> seven{at(7), at(6), at(5), at(4), at(3), at(2), at(1)};
  EXPECT_EQ(r.datagram({0, at(99), 20, seven}).size(), 8u);  // 12 of 19 lost for good
  EXPECT_EQ(r.datagram({0, at(50), std::nullopt, {}}), std::vector<PenSample>{at(50)});
  EXPECT_EQ(r.last(), 20);
}

TEST(PenTracker, StatesFollowTheStylus) {
  PenTracker t;
  auto state = [](const std::vector<PenAction>& a, std::size_t i) { return std::get<PenAction::State>(a[i].action).state; };
  auto h = t.hover(at(1));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_TRUE(state(h, 0).inRange);
  EXPECT_TRUE(t.hover(at(1)).empty());
  EXPECT_EQ(std::get<PenAction::Move>(t.hover(at(2))[0].action).sample, at(2));
  auto down = t.touch(at(3, 500));
  EXPECT_TRUE(state(down, 0).contact);
  EXPECT_TRUE(t.touch(at(3, 500)).empty());
  auto up = t.lift(at(4));
  ASSERT_EQ(up.size(), 1u);  // hovering: stays in range
  EXPECT_FALSE(state(up, 0).contact);
  EXPECT_TRUE(t.inRange());
  auto ended = t.hoverEnded();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(state(ended, 0).inRange);
  EXPECT_FALSE(t.inRange());

  PenTracker direct;
  direct.touch(at(1));
  auto lifted = direct.lift(at(2));  // not hovering: lift also leaves
  ASSERT_EQ(lifted.size(), 2u);
  EXPECT_FALSE(state(lifted, 1).inRange);
  EXPECT_EQ(state(lifted, 1).sample, at(2));
  EXPECT_TRUE(direct.leave().empty());
}

namespace {
using K = HostPenEvent::Kind;
using B = HostPenButton;
PenState pen(bool contact, bool barrel = false, bool eraser = false, std::optional<std::uint16_t> index = {}) {
  return PenState{at(10, 40000), true, contact, eraser, barrel, index};
}
std::vector<K> kinds(const std::vector<HostPenEvent>& events) {
  std::vector<K> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}
}  // namespace

TEST(HostPen, TipAndBarrelButtons) {
  HostPen p;
  auto enter = p.state(pen(false));
  EXPECT_EQ(kinds(enter), (std::vector<K>{K::enter(), K::move()}));
  auto down = p.state(pen(true));
  EXPECT_EQ(kinds(down), std::vector<K>{K::down(B::left)});
  EXPECT_EQ(down[0].sample.pressure, 40000);
  EXPECT_EQ(down[0].held, B::left);
  auto up = p.state(pen(false));
  EXPECT_EQ(kinds(up), std::vector<K>{K::up(B::left)});
  EXPECT_EQ(up[0].sample.pressure, 0);
  EXPECT_EQ(up[0].held, B::left);
  EXPECT_EQ(kinds(p.state(PenState{at(1), false, false, false, false, {}})), std::vector<K>{K::leave()});

  HostPen touching;
  auto first = touching.state(pen(true));
  EXPECT_EQ(kinds(first), (std::vector<K>{K::enter(), K::move(), K::down(B::left)}));
  EXPECT_FALSE(first[0].contact);
  EXPECT_EQ(first[1].sample.pressure, 0);

  HostPen barrel;
  barrel.state(pen(false));
  EXPECT_EQ(kinds(barrel.state(pen(false, true))), std::vector<K>{K::down(B::right)});
  EXPECT_EQ(kinds(barrel.state(pen(true, true))), std::vector<K>{K::move()});  // no left while right is held
  EXPECT_EQ(kinds(barrel.state(pen(false, true))), std::vector<K>{K::move()});
  EXPECT_EQ(kinds(barrel.state(pen(false, false))), std::vector<K>{K::up(B::right)});

  HostPen drawing;
  drawing.state(pen(true));
  EXPECT_EQ(kinds(drawing.state(pen(true, true))), std::vector<K>{K::move()});
  HostPen lifting;
  lifting.state(pen(true));
  EXPECT_EQ(kinds(lifting.state(pen(false, true))), std::vector<K>{K::up(B::left)});
  EXPECT_EQ(kinds(lifting.state(pen(false, true))), std::vector<K>{K::move()});  // right was not pressed

  HostPen flip;
  flip.state(pen(true));
  EXPECT_EQ(kinds(flip.state(pen(true, false, true))),
            (std::vector<K>{K::up(B::left), K::leave(), K::enter(), K::move(), K::down(B::left)}));
  EXPECT_EQ(kinds(flip.leave()), (std::vector<K>{K::up(B::left), K::leave()}));
  EXPECT_TRUE(flip.leave().empty());
}

TEST(HostPen, DatagramsAreOrderedAndRecovered) {
  HostPen p;
  EXPECT_TRUE(p.datagram({5, at(1), std::nullopt, {}}, 0.0).empty());  // no pen yet
  p.state(pen(false));
  EXPECT_EQ(p.sample(5, at(5), 0.1)->sample.x, 5);
  EXPECT_FALSE(p.sample(4, at(4), 0.2));
  EXPECT_FALSE(p.sample(5, at(5), 0.3));
  EXPECT_EQ(p.sample(6, at(6), 0.4)->sample.x, 6);
  EXPECT_EQ(p.sample(4, at(4), 1.5)->sample.x, 4);  // stale check only holds for a second

  HostPen q;
  q.state(pen(false, false, false, 20));
  EXPECT_EQ(q.datagram({0, at(21), 21, {}}, 0).size(), 1u);
  auto restored = q.datagram({0, at(24), 24, {at(23), at(22), at(21)}}, 0);
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0].sample.x, 22);
  EXPECT_EQ(restored[2].sample.x, 24);
  EXPECT_EQ(restored[2].sample.pressure, 0);  // hovering: no pressure
  EXPECT_TRUE(q.datagram({0, at(22), 22, {}}, 0).empty());
}
