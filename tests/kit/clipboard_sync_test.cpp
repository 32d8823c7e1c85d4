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

TEST(ClipboardSync, OversizedTextIsNeitherTakenNorOffered) {
  ClipboardSync sync;
  sync.receive({"held"});
  EXPECT_EQ(sync.receive({std::string(300000, 'x')}), std::nullopt);
  EXPECT_EQ(sync.received(), "held");
  EXPECT_EQ(sync.localChange(std::string(262145, 'y')), std::nullopt);
  EXPECT_EQ(sync.received(), std::nullopt);
}
