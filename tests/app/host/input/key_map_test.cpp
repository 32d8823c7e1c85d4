#include <gtest/gtest.h>

#include "app/host/input/KeyMap.h"

using namespace vzhost;

TEST(KeyMap, Names) {
  const std::pair<int, const char*> cases[] = {{4, "a"},       {39, "0"},         {49, "usage"}, {70, "usage"},
                                               {41, "Esc"},    {224, "Control"},  {228, "Control"},
                                               {226, "Alt"},   {231, "Super"}};
  for (const auto& [usage, name] : cases) EXPECT_EQ(KeyMap::name(usage), name) << usage;
}
