#include <gtest/gtest.h>

#include "kit/protocol/ClipboardSync.h"

using namespace zuzoze;

TEST(ClipboardContent, LimitCountsUtf8Bytes) {
  EXPECT_TRUE(ClipboardContent::make(std::string(262144, 'a')));
  EXPECT_FALSE(ClipboardContent::make(std::string(262145, 'a')));
  std::string twoByte;
  for (int i = 0; i < 131073; ++i) twoByte += "\u00e9";  // 262146 bytes, fewer characters
  EXPECT_FALSE(ClipboardContent::make(twoByte));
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
