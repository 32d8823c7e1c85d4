#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kit/protocol/ByteReader.h"
#include "kit/protocol/ByteWriter.h"

using namespace zuzoze;

TEST(ByteWriter, WritesBigEndianAtEveryWidth) {
  ByteWriter w;
  w.u16(258);
  w.u32(258);
  w.u64(258);
  w.i16(-2);
  w.f32(1.0f);
  EXPECT_EQ(w.data(), (Bytes{0x01, 0x02, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0xFF, 0xFE, 0x3F, 0x80, 0, 0}));
}

TEST(ByteReader, RoundTripsEveryWidthAndNanBits) {
  const std::uint32_t nanBits = 0x7FC00123;
  float nan;
  std::memcpy(&nan, &nanBits, 4);
  ByteWriter w(64);
  w.u8(0xAB);
  w.u16(0xBEEF);
  w.i16(-32768);
  w.u32(0xDEADBEEF);
  w.u64(0x0102030405060708ULL);
  w.f32(-3.5f);
  w.f32(nan);
  w.bytes(Bytes{9, 8, 7});
  const Bytes data = w.data();
  ByteReader r(data);
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0xBEEF);
  EXPECT_EQ(r.i16(), -32768);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(r.f32(), -3.5f);
  auto back = r.f32();
  ASSERT_TRUE(back && std::isnan(*back));
  std::uint32_t backBits;
  std::memcpy(&backBits, &*back, 4);
  EXPECT_EQ(backBits, nanBits);
  EXPECT_EQ(r.rest(), (Bytes{9, 8, 7}));
  EXPECT_EQ(r.remaining(), 0);
}

TEST(ByteReader, SignedAndUnsignedViewsOfSameBytes) {
  const Bytes d{0xFF, 0xFE};
  ByteReader a(d), b(d);
  EXPECT_EQ(a.i16(), -2);
  EXPECT_EQ(b.u16(), 65534);
}

TEST(ByteReader, EmptyReader) {
  ByteReader r(ByteView{});
  EXPECT_FALSE(r.u8());
  EXPECT_FALSE(r.u16());
  EXPECT_FALSE(r.i16());
  EXPECT_FALSE(r.u32());
  EXPECT_FALSE(r.f32());
  EXPECT_FALSE(r.u64());
  EXPECT_EQ(r.bytes(0), Bytes{});
  EXPECT_EQ(r.rest(), Bytes{});
  EXPECT_EQ(r.remaining(), 0);
}

TEST(ByteReader, ShortFixedReadConsumesWhatItRead) {
  const Bytes six(6, 1);
  ByteReader r(six);
  EXPECT_FALSE(r.u64());
  EXPECT_EQ(r.remaining(), 0);
}

TEST(ByteReader, ShortOrNegativeRunLeavesOffset) {
  const Bytes three{1, 2, 3};
  ByteReader r(three);
  EXPECT_FALSE(r.bytes(4));
  EXPECT_EQ(r.remaining(), 3);
  EXPECT_FALSE(r.bytes(-1));
  EXPECT_EQ(r.remaining(), 3);
  EXPECT_EQ(r.bytes(2), (Bytes{1, 2}));
}

TEST(ByteReader, SliceStartsAtItsFirstByte) {
  const Bytes big{0, 1, 2, 3, 4, 5};
  ByteReader r(ByteView(big).subspan(2, 3));
  EXPECT_EQ(r.u8(), 2);
  EXPECT_EQ(r.offset(), 1);
  EXPECT_EQ(r.remaining(), 2);
}

TEST(ByteReader, CopiesReadIndependently) {
  const Bytes d{1, 2};
  ByteReader a(d);
  a.u8();
  ByteReader b = a;
  EXPECT_EQ(a.u8(), 2);
  EXPECT_EQ(b.u8(), 2);
}
