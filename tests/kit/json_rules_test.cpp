#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/protocol/Json.h"

using namespace zuzoze;

namespace {
Json parse(std::string_view s) { return json::parse(toBytes(s)); }

template <class T>
bool reads(std::string_view number) {
  try {
    json::value<T>(parse(number));
    return true;
  } catch (const JsonDecodeError&) {
    return false;
  }
}
}  // namespace

TEST(JsonRules, IntegersAreTypeAndRangeChecked) {
  struct Case {
    const char* text;
    bool u8, u32, u64, i64;
  } cases[] = {
      {"0", true, true, true, true},
      {"255", true, true, true, true},
      {"256", false, true, true, true},
      {"-1", false, false, false, true},
      {"4294967295", false, true, true, true},
      {"4294967296", false, false, true, true},
      {"18446744073709551615", false, false, true, false},
      {"18446744073709551616", false, false, false, false},
      {"-9223372036854775808", false, false, false, true},
      {"1.5", false, false, false, false},
      {"1.0", false, false, false, false},
      {"1e3", false, false, false, false},
      {"\"1\"", false, false, false, false},
      {"true", false, false, false, false},
      {"null", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reads<std::uint8_t>(c.text), c.u8);
    EXPECT_EQ(reads<std::uint32_t>(c.text), c.u32);
    EXPECT_EQ(reads<std::uint64_t>(c.text), c.u64);
    EXPECT_EQ(reads<std::int64_t>(c.text), c.i64);
  }
  EXPECT_EQ(json::value<std::uint64_t>(parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::value<std::int64_t>(parse("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonRules, DoublesAcceptEveryNumberFormAndRoundTrip) {
  EXPECT_EQ(json::value<double>(parse("3")), 3.0);
  EXPECT_EQ(json::value<double>(parse("2.5e-1")), 0.25);
  EXPECT_FALSE(reads<double>("\"1\""));
  for (double v : {0.1, 1.0 / 3.0, 1e300, -2.5, 5e-324}) {
    Json o = Json::object();
    json::put(o, "v", v);
    EXPECT_EQ(json::value<double>(parse(json::dump(o))["v"]), v);
  }
}

TEST(JsonRules, NonFiniteNumbersCannotBeWritten) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Json o = Json::object();
    EXPECT_THROW(json::put(o, "v", v), JsonEncodeError);
    // Also caught when a value slipped in without put.
    Json raw = {{"a", Json::array({1, v})}};
    EXPECT_THROW(json::dump(raw), JsonEncodeError);
  }
}

TEST(JsonRules, OutputIsCompactSortedAndSlashUnescaped) {
  Json o = Json::object();
  json::put(o, "zeta", std::string("a/b \"q\" \u00e9"));
  json::put(o, "alpha", true);
  json::put(o, "mid", std::int64_t{-3});
  EXPECT_EQ(json::dump(o), "{\"alpha\":true,\"mid\":-3,\"zeta\":\"a/b \\\"q\\\" \u00e9\"}");
}

TEST(JsonRules, Base64IsStrict) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"", Bytes{}},
      {"iVBORw==", Bytes{0x89, 0x50, 0x4E, 0x47}},
      {"QUI=", Bytes{'A', 'B'}},
      {"QUJD", Bytes{'A', 'B', 'C'}},
      {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
      {"QUI", std::nullopt},        // no padding
      {"QQ=", std::nullopt},        // short padding
      {"QR==", std::nullopt},       // unused bits set
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"QU=I", std::nullopt},       // padding inside
      {"QUI=QUI=", std::nullopt},
      {"QU I", std::nullopt},
      {"-_-_", std::nullopt},       // URL alphabet
      {"QUJD\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::base64Decode(c.text), c.bytes);
    if (c.bytes) {
      EXPECT_EQ(json::base64Encode(*c.bytes), c.text);
    }
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(json::base64Decode(json::base64Encode(all)), all);
}

TEST(JsonRules, OptionalKeysAndErrorPaths) {
  const Json o = parse(R"({"n":null,"a":[1,"x"],"s":"t"})");
  EXPECT_EQ(json::getOptional<std::string>(o, "n"), std::nullopt);
  EXPECT_EQ(json::getOptional<std::string>(o, "missing"), std::nullopt);
  EXPECT_EQ(json::getOptional<std::string>(o, "s"), "t");
  try {
    json::get<std::string>(o, "n");
    FAIL() << "null in a required key";
  } catch (const JsonDecodeError& e) {
    EXPECT_EQ(e.path(), "n");
  }
  try {
    json::get<std::vector<std::int64_t>>(o, "a");
    FAIL() << "text in an integer list";
  } catch (const JsonDecodeError& e) {
    EXPECT_EQ(e.path(), "a[1]");
    EXPECT_EQ(e.description(), "expected an integer");
  }
  EXPECT_THROW(json::get<std::string>(o, "missing"), JsonDecodeError);
}

TEST(JsonRules, ParseRejectsWhatIsNotOneDocument) {
  for (const char* s : {"", "{", "{\"a\":1} x", "\xff", "{\"a\":\"\xc3\"}", "nul"}) {
    SCOPED_TRACE(s);
    EXPECT_THROW(parse(s), JsonDecodeError);
  }
}

// A peer's message is parsed into a tree of allocations: nesting past the limit is refused
// before any is made (a flood of deep arrays had kept the host's receive loop busy for seconds).
TEST(JsonRules, NestingPastTheLimitIsRefusedBeforeParsing) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_NO_THROW(parse(nested(json::kMaxDepth, '[', ']')));
  EXPECT_THROW(parse(nested(json::kMaxDepth + 1, '[', ']')), JsonDecodeError);
  EXPECT_THROW(parse(nested(4000, '[', ']')), JsonDecodeError);
  std::string objects;
  for (std::size_t i = 0; i <= json::kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(json::kMaxDepth + 1, '}');
  EXPECT_THROW(parse(objects), JsonDecodeError);
  // Brackets inside texts, escaped quotes among them, are not nesting.
  const std::string text = "{\"a\":\"" + nested(200, '[', ']') + "\\\"" + nested(200, '{', '}') + "\"}";
  EXPECT_NO_THROW(parse(text));
}
