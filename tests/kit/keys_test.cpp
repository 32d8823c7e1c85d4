#include <gtest/gtest.h>

#include <set>

#include "kit/input/DesktopKeys.h"
#include "kit/input/X11Keys.h"
#include "kit/input/HIDUsage.h"

using namespace zuzoze;

TEST(DesktopKeys, MacKeyCodes) {
  const struct {
    std::uint16_t code;
    std::optional<int> usage;
  } cases[] = {
      {0, 4},    {83, 89},  {89, 95},  {90, 111}, {91, 96},  {10, 100}, {63, {}},   {52, {}},
      {36, 40},  {55, 227}, {54, 231}, {59, 224}, {71, 83},  {114, 73}, {104, 144}, {102, 145},
      {72, 128}, {74, 127}, {126, 82}, {128, {}}, {200, {}}, {0xFFFF, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopKeys::usage(c.code), c.usage) << c.code;
  // Below 128 exactly these codes have no usage; no two codes share one.
  std::set<std::uint16_t> missing;
  std::set<int> usages;
  for (std::uint16_t code = 0; code < 128; ++code) {
    if (auto u = DesktopKeys::usage(code)) {
      EXPECT_TRUE(usages.insert(*u).second) << "usage " << *u << " twice";
    } else {
      missing.insert(code);
    }
  }
  EXPECT_EQ(missing, (std::set<std::uint16_t>{52, 63, 66, 68, 70, 77, 108, 110, 112, 127}));
}

// The same physical key on a Mac and on a Linux keyboard gives the same usage,
// so the host cannot tell which kind of client typed it.
TEST(DesktopKeys, LinuxKeyCodesMatchTheMacKeysOfTheSamePosition) {
  const struct {
    const char* key;
    std::uint16_t mac;
    std::uint32_t x11;
  } keys[] = {
      {"A", 0, 38},           {"Z", 6, 52},           {"1", 18, 10},          {"0", 29, 19},
      {"Return", 36, 36},     {"Escape", 53, 9},      {"Backspace", 51, 22},  {"Tab", 48, 23},
      {"Space", 49, 65},      {"grave", 50, 49},      {"backslash", 42, 51},  {"ISO section", 10, 94},
      {"Caps Lock", 57, 66},  {"left Control", 59, 37}, {"left Shift", 56, 50}, {"left Alt", 58, 64},
      {"left Super", 55, 133}, {"right Control", 62, 105}, {"right Alt", 61, 108}, {"right Super", 54, 134},
      {"F1", 122, 67},        {"F10", 109, 76},       {"F11", 103, 95},       {"F12", 111, 96},
      {"F13", 105, 191},      {"F20", 90, 198},       {"Insert/Help", 114, 118}, {"Delete", 117, 119},
      {"Home", 115, 110},     {"End", 119, 115},      {"Page Up", 116, 112},  {"Page Down", 121, 117},
      {"Left", 123, 113},     {"Right", 124, 114},    {"Down", 125, 116},     {"Up", 126, 111},
      {"keypad 0", 82, 90},   {"keypad 1", 83, 87},   {"keypad 7", 89, 79},   {"keypad 9", 92, 81},
      {"keypad Enter", 76, 104}, {"keypad /", 75, 106}, {"keypad =", 81, 125}, {"Num Lock/Clear", 71, 77},
      {"Mute", 74, 121},      {"Volume Down", 73, 122}, {"Volume Up", 72, 123},
      {"Yen", 93, 132},       {"Ro", 94, 97},         {"JIS keypad comma", 95, 129},
      {"Kana/Hangul", 104, 130}, {"Eisu/Hanja", 102, 131},
  };
  for (const auto& k : keys) {
    ASSERT_TRUE(DesktopKeys::usage(k.mac)) << k.key;
    EXPECT_EQ(X11Keys::usage(k.x11), DesktopKeys::usage(k.mac)) << k.key;
  }
}

TEST(DesktopKeys, LinuxKeyCodesWithoutAKeyboardUsage) {
  const struct {
    std::uint32_t x11;
    std::optional<int> usage;
  } cases[] = {
      {0, {}},    {7, {}},       {8, {}},       // below the evdev range
      {107, 70},  {127, 72},     {78, 71},      // Print, Pause, Scroll Lock
      {135, 101},                               // Menu: Application
      {93, 148},                                // Zenkaku/Hankaku
      {120, {}},                                // a macro key: no usage
      {180, {}},  {255, {}},     {256, {}},     {0xFFFFFFFF, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(X11Keys::usage(c.x11), c.usage) << c.x11;
}

TEST(X11Keys, OneTableBothWays) {
  // Every usage with a key comes back from its keycode, but the one sharing a position
  // with the US key; every keycode with a usage goes back to itself.
  for (int u = -1; u <= 256; ++u) {
    auto code = X11Keys::keycode(u);
    if (!code) continue;
    EXPECT_EQ(X11Keys::usage(static_cast<std::uint32_t>(*code)), u == 50 ? 49 : u) << u;
  }
  for (std::uint32_t c = 0; c <= 300; ++c) {
    auto u = X11Keys::usage(c);
    if (!u) continue;
    EXPECT_EQ(X11Keys::keycode(*u), static_cast<int>(c)) << c;
  }
  // Keys that have no Mac key code still have their X11 key.
  for (auto [usage, code] : {std::pair{70, 107}, {71, 78}, {72, 127}, {83, 77}, {101, 135}, {4, 38}})
    EXPECT_EQ(X11Keys::keycode(usage), code) << usage;
  for (int none : {0, 3, 130, 232, 1000}) EXPECT_EQ(X11Keys::keycode(none), std::nullopt) << none;
}

TEST(DesktopKeys, LocalCommandsNeedExactlyControlAndLeftAlt) {
  const struct {
    std::uint8_t kinds;
    bool rightAlt;
    int key;
    std::optional<PlimCommand> command;
  } cases[] = {
      {5, false, 9, PlimCommand::toggleFullscreen},  {5, false, 16, PlimCommand::toggleMouseCapture},
      {5, false, 14, PlimCommand::toggleSystemKeys}, {5, false, 7, PlimCommand::toggleDisplays},
      {5, false, 22, PlimCommand::toggleStats},      {5, false, 20, PlimCommand::disconnect},
      {5, false, 79, PlimCommand::nextDisplay},      {5, false, 80, PlimCommand::previousDisplay},
      {5, false, 26, PlimCommand::stow},             {5, false, 15, PlimCommand::toggleWindows},
      {5, false, 4, {}},                             // A: no command
      {5, true, 9, {}},                              // right Alt (AltGr) held
      {7, false, 9, {}},                             // with Shift
      {13, false, 9, {}},                            // with GUI
      {1, false, 9, {}},  {4, false, 9, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopKeys::localCommand(c.kinds, c.rightAlt, c.key), c.command);
}

TEST(HIDUsage, TypedCharacters) {
  using T = HIDUsage::Typed;
  const struct {
    std::string_view ch;
    std::optional<T> typed;
  } cases[] = {
      {"a", T{4, false}},   {"z", T{29, false}},  {"A", T{4, true}},    {"Z", T{29, true}},
      {"1", T{30, false}},  {"9", T{38, false}},  {"0", T{39, false}},  {"!", T{30, true}},
      {")", T{39, true}},   {"_", T{45, true}},   {"?", T{56, true}},   {"~", T{53, true}},
      {"\n", T{40, false}}, {"\t", T{43, false}}, {" ", T{44, false}},  {"'", T{52, false}},
      {"\"", T{52, true}},  {"\\", T{49, false}}, {"|", T{49, true}},
      {"\xC3\xA9", {}},       // é
      {"e\xCC\x81", {}},      // e + combining acute: two scalars
      {"\r", {}},   {"\x7F", {}}, {"", {}},   {"ab", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(HIDUsage::usage(c.ch), c.typed) << c.ch;
  EXPECT_TRUE(HIDUsage::isModifier(224));
  EXPECT_TRUE(HIDUsage::isModifier(231));
  EXPECT_FALSE(HIDUsage::isModifier(223));
  EXPECT_FALSE(HIDUsage::isModifier(232));
  EXPECT_FALSE(DesktopKeys::isModifier(57));
}
