// UTF-8 that may be ill-formed: one replacement per maximal ill-formed part, as the kit and the
// networking library both read a peer's text.
#include <gtest/gtest.h>

#include "base/Utf8.h"

TEST(Utf8, OneReplacementPerIllFormedPart) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain \u00e9\u20ac\U0001F600", "plain \u00e9\u20ac\U0001F600"},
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
      {"\xFF\x80", R + R},
      {"\x80\xBF", R + R},
      {"\xC0\xAF", R + R},                  // overlong "/"
      {"\xC1\xBF", R + R},
      {"\xE0\x80\xAF", R + R + R},          // overlong: E0 needs A0..BF next
      {"\xF0\x8F\xBF\xBF", R + R + R + R},  // overlong: F0 needs 90..BF next
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::lossyUtf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(base::validUtf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodesOneCodePointOrSkipsTheIllFormedPart) {
  const struct {
    std::string in;
    std::optional<char32_t> cp;
    std::size_t next;
  } cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00e9', 2},
      {"\xE2\x82\xAC", U'\u20ac', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xE2\x82x", std::nullopt, 2},
      {"\xF0\x9F\x98", std::nullopt, 3},
      {"\xED\xA0\x80", std::nullopt, 1},
      {"\xFF", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(base::decodeUtf8(c.in, i), c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(i, c.next) << testing::PrintToString(c.in);
  }
}
