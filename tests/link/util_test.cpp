#include <gtest/gtest.h>

#include <system_error>

#include "link/src/lib.h"
#include "link/src/util.h"

using namespace derurid;

TEST(Util, HexRoundTripAndStrictParsing) {
  EXPECT_EQ(util::hex(Bytes{0x0F, 0xA0}), "0fa0");
  EXPECT_EQ(util::hex(Bytes(32, 0xFF)).size(), 64u);
  EXPECT_EQ(util::hex(Bytes{}), "");
  EXPECT_EQ(util::unhex("AbCd"), (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(util::unhex(""), Bytes{});
  for (const char* bad : {"abc", "0g", " 0a", "0a "}) EXPECT_FALSE(util::unhex(bad)) << bad;

  const std::string d32(32, 'a');
  EXPECT_TRUE(util::unhex_n<16>(d32));
  EXPECT_FALSE(util::unhex_n<16>(std::string(30, 'a')));
  EXPECT_FALSE(util::unhex_n<16>(std::string(34, 'a')));
  EXPECT_FALSE(util::unhex_n<16>(" " + d32));
}

TEST(Util, UnicodeTrim) {
  EXPECT_EQ(util::trim_space("\u00a0\u2003 x\u00a0y \u3000\n\u2029"), "x\u00a0y");
  EXPECT_EQ(util::trim_space("\u200bx"), "\u200bx");  // a zero-width space is not white space
  EXPECT_EQ(util::trim_space(" \u2028 "), "");
}

TEST(Util, ConstantTimeEquality) {
  Bytes a(64, 7), b(64, 7);
  EXPECT_TRUE(util::ct_eq(a, b));
  b.back() ^= 1;
  EXPECT_FALSE(util::ct_eq(a, b));
  EXPECT_FALSE(util::ct_eq(Bytes(31, 0), Bytes(32, 0)));
  EXPECT_TRUE(util::ct_eq(Bytes{}, Bytes{}));
}

TEST(Util, HmacMatchesRfc4231AndSplitsDoNotMatter) {
  // RFC 4231 test case 2.
  auto mac = util::hmac_sha256(as_bytes("Jefe"), {as_bytes("what do ya want "), as_bytes("for nothing?")});
  EXPECT_EQ(util::hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Util, WallClockMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(util::ms_since_epoch(system_clock::time_point(milliseconds(1999))), 1999u);
  EXPECT_EQ(util::ms_since_epoch(system_clock::time_point(-seconds(5))), 0u);
  EXPECT_GT(util::now_ms(), 1'600'000'000'000u);
}

TEST(Util, RandomDrawsDiffer) { EXPECT_NE(util::random<16>(), util::random<16>()); }

TEST(Error, DisplayTexts) {
  EXPECT_EQ(Error::host_offline().description(), "the host is offline");
  EXPECT_EQ(Error::rejected("room_full").description(), "rejected by the host: room_full");
  EXPECT_EQ(Error::service_unreachable("x").description(), "the service is unreachable: x");
  EXPECT_EQ(Error::timed_out().description(), "timed out");
  EXPECT_EQ(Error::closed("replaced").description(), "closed: replaced");
  auto io = Error::io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.kind(), Error::Kind::Invalid);
  EXPECT_EQ(io.description(), "invalid: I/O: " + std::make_error_code(std::errc::permission_denied).message());
}

TEST(SecretBytes, WipesOnClear) {
  Bytes raw(32, 0x5A);
  SecretBytes s(raw);
  const std::uint8_t* p = s.data();
  s.clear();
  EXPECT_EQ(s.size(), 0u);
  // The buffer is still owned (capacity kept); its bytes are zero now.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0);
}
