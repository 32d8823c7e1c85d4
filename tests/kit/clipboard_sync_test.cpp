#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/protocol/ClipboardSync.h"

using namespace zuzoze;

TEST(ClipboardContent, LimitCountsUtf8Bytes) {
  EXPECT_TRUE(ClipboardContent::make(std::string(262144, 'a')));
  EXPECT_FALSE(ClipboardContent::make(std::string(262145, 'a')));
  std::string twoByte;
  for (int i = 0; i < 131073; ++i) twoByte += "\u00e9";  // 262146 bytes, fewer characters
  EXPECT_FALSE(ClipboardContent::make(twoByte));
}

// Both ways the text is valid UTF-8 without NUL bytes: offered (make) and read from a peer.
TEST(ClipboardContent, TextIsValidUtf8WithoutNulBytesWhicheverWayItGoes) {
  using namespace std::string_literals;
  struct Case {
    std::string raw, clean;
  } cases[] = {
      {"plain", "plain"},
      {"a\0b\0"s, "ab"},
      {"\0\0"s, ""},
      {"caf\xc3\xa9", "caf\u00e9"},
      {"a\xff" "b", "a\ufffdb"},
      {"caf\xe9", "caf\ufffd"},            // Latin-1 misread as UTF-8
      {"\xe2\x82", "\ufffd"},             // cut short
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // a surrogate
      {"tab\tand\r\nlines", "tab\tand\r\nlines"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClipboardContent::make(c.raw)->text, c.clean) << c.raw;
    // A peer's "\u0000" arrives as a NUL byte in the parsed text.
    const auto read = nlohmann::json{{"text", c.clean + "\0"s}}.get<ClipboardContent>();
    EXPECT_EQ(read.text, c.clean) << c.raw;
  }
}

TEST(ClipboardContent, Latin1SelectionsBecomeUtf8) {
  struct Case {
    std::string latin1, utf8;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xe9", "caf\u00e9"},
      {"\xa3\xa0\xff", "\u00a3\u00a0\u00ff"},
      {"\x80", "\u0080"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClipboardContent::fromLatin1(c.latin1), c.utf8) << c.latin1;
}

TEST(ClipboardSync, SuppressesEchoOfPeerText) {
  ClipboardSync sync;
  EXPECT_EQ(sync.receive({"T"}), "T");
  EXPECT_EQ(sync.localChange("T"), std::nullopt);
  EXPECT_EQ(sync.localChange("T"), std::nullopt);
  EXPECT_EQ(sync.localChange(""), std::nullopt);
  EXPECT_EQ(sync.received(), "T");  // the empty text clears nothing
  EXPECT_EQ(sync.localChange("U"), ClipboardContent{"U"});
  EXPECT_EQ(sync.received(), std::nullopt);
  EXPECT_EQ(sync.localChange("T"), ClipboardContent{"T"});
}

TEST(ClipboardSync, CanonicallyEquivalentTextIsAnEcho) {
  const std::string composed = "Caf\u00e9 \u1e69";           // é, ṩ as single code points
  const std::string decomposed = "Cafe\u0301 s\u0323\u0307";  // base letters with combining marks
  const std::string reordered = "Cafe\u0301 s\u0307\u0323";   // marks of other classes, swapped
  for (auto [peer, local] : {std::pair{composed, decomposed}, std::pair{decomposed, composed},
                             std::pair{composed, reordered}}) {
    ClipboardSync sync;
    sync.receive({peer});
    EXPECT_EQ(sync.localChange(local), std::nullopt) << local;
  }
  ClipboardSync sync;
  sync.receive({composed});
  EXPECT_TRUE(sync.localChange("Cafe \u1e69"));  // not equivalent: the accent is gone
  // Bytes that are not UTF-8 are equal only to themselves.
  sync.receive({"a\xff"});
  EXPECT_TRUE(sync.localChange("a\xfe"));
  sync.receive({"a\xff"});
  EXPECT_EQ(sync.localChange("a\xff"), std::nullopt);
}

TEST(ClipboardSync, OversizedTextIsNeitherTakenNorOffered) {
  ClipboardSync sync;
  sync.receive({"held"});
  EXPECT_EQ(sync.receive({std::string(300000, 'x')}), std::nullopt);
  EXPECT_EQ(sync.received(), "held");
  EXPECT_EQ(sync.localChange(std::string(262145, 'y')), std::nullopt);
  EXPECT_EQ(sync.received(), std::nullopt);
}
