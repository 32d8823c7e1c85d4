#include <gtest/gtest.h>

#include "app/host/KeyMap.h"
#include "platform/X11Screen.h"

using namespace vzhost;

TEST(KeyMap, TableAndNames) {
  EXPECT_EQ(KeyMap::table().size(), 110u);
  struct Case {
    int usage;
    std::optional<std::uint16_t> code;
    const char* name;
  };
  const Case cases[] = {{4, 0, "a"},         {39, 29, "0"},         {49, 42, "usage"}, {50, 42, "usage"},
                        {224, 59, "Control"}, {228, 62, "Control"}, {70, std::nullopt, "usage"},
                        {83, std::nullopt, "usage"}, {84, 75, "usage"}, {41, 53, "Esc"}, {231, 54, "Command"}};
  for (const auto& c : cases) {
    EXPECT_EQ(KeyMap::keyCode(c.usage), c.code) << c.usage;
    EXPECT_EQ(KeyMap::name(c.usage), c.name) << c.usage;
  }
  // Every usage with a Mac key also has an X key position.
  for (const auto& [usage, code] : KeyMap::table()) EXPECT_NE(platform::X11Input::keycodeForUsage(usage), 0) << usage;
  EXPECT_EQ(platform::X11Input::keycodeForUsage(4), 38);  // 'a' in the evdev layout
}
