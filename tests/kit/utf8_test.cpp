// Lossy UTF-8 decoding of peer text: one replacement per ill-formed sequence.
#include <gtest/gtest.h>

#include "kit/protocol/Utf8.h"

using namespace zuzoze;

TEST(Utf8, OneReplacementPerIllFormedSequence) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      // Well-formed at the edges of each length and around the surrogates.
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // A sequence cut short counts once, at the end or before another character.
      {"s\xE2\x82x", "s" + R + "x"},
      {"bye \xF0\x9F\x98", "bye " + R},
      {"\xF0\x9F\x98\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"\xE2\x82\xE2\x82", R + R},
      // Bytes that can never start a sequence, or lone continuations, count alone.
      {"a\xFF" "b", "a" + R + "b"},
      {"\x80\xBF", R + R},
      {"\xC0\xAF", R + R},            // overlong "/"
      {"\xC1\xBF", R + R},
      {"\xE0\x80\xAF", R + R + R},    // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},    // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decodeUtf8Lossy(toBytes(c.in)), c.out) << testing::PrintToString(c.in);
}
