#include "kit/input/X11Keys.h"

#include <array>
#include <utility>

namespace zuzoze::X11Keys {

namespace {

// Usage -> Linux input code, after the kernel's HID keyboard map. A usage listed
// twice for one code would be ambiguous: the first row with a code wins its reverse.
constexpr std::pair<std::uint8_t, std::uint16_t> kTable[] = {
    // Letters a...z, digits 1...0.
    {4, 30}, {5, 48}, {6, 46}, {7, 32}, {8, 18}, {9, 33}, {10, 34}, {11, 35}, {12, 23}, {13, 36},
    {14, 37}, {15, 38}, {16, 50}, {17, 49}, {18, 24}, {19, 25}, {20, 16}, {21, 19}, {22, 31}, {23, 20},
    {24, 22}, {25, 47}, {26, 17}, {27, 45}, {28, 21}, {29, 44}, {30, 2}, {31, 3}, {32, 4}, {33, 5},
    {34, 6}, {35, 7}, {36, 8}, {37, 9}, {38, 10}, {39, 11},
    // Return, Esc, Backspace, Tab, Space, punctuation; 49 (\) before 50 (non-US #) on code 43.
    {40, 28}, {41, 1}, {42, 14}, {43, 15}, {44, 57}, {45, 12}, {46, 13}, {47, 26}, {48, 27}, {49, 43},
    {50, 43}, {51, 39}, {52, 40}, {53, 41}, {54, 51}, {55, 52}, {56, 53}, {57, 58},
    // F1...F12, Print Screen, Scroll Lock, Pause, navigation, Num Lock and the keypad.
    {58, 59}, {59, 60}, {60, 61}, {61, 62}, {62, 63}, {63, 64}, {64, 65}, {65, 66}, {66, 67}, {67, 68},
    {68, 87}, {69, 88}, {70, 99}, {71, 70}, {72, 119}, {73, 110}, {74, 102}, {75, 104}, {76, 111},
    {77, 107}, {78, 109}, {79, 106}, {80, 105}, {81, 108}, {82, 103}, {83, 69}, {84, 98}, {85, 55},
    {86, 74}, {87, 78}, {88, 96}, {89, 79}, {90, 80}, {91, 81}, {92, 75}, {93, 76}, {94, 77}, {95, 71},
    {96, 72}, {97, 73}, {98, 82}, {99, 83},
    // Non-US \, Menu, Power, keypad =, F13...F24, editing keys, volume, keypad comma.
    {100, 86}, {101, 127}, {102, 116}, {103, 117}, {104, 183}, {105, 184}, {106, 185}, {107, 186},
    {108, 187}, {109, 188}, {110, 189}, {111, 190}, {112, 191}, {113, 192}, {114, 193}, {115, 194},
    {116, 134}, {117, 138}, {118, 130}, {119, 132}, {120, 128}, {121, 129}, {122, 131}, {123, 137},
    {124, 133}, {125, 135}, {126, 136}, {127, 113}, {128, 115}, {129, 114}, {133, 121},
    // International and language keys.
    {135, 89}, {136, 93}, {137, 124}, {138, 92}, {139, 94}, {140, 95}, {144, 122}, {145, 123},
    {146, 90}, {147, 91}, {148, 85},
    // Modifiers.
    {224, 29}, {225, 42}, {226, 56}, {227, 125}, {228, 97}, {229, 54}, {230, 100}, {231, 126},
};

struct Tables {
  std::array<std::uint16_t, 256> toCode{};
  std::array<std::uint8_t, 256> toUsage{};
};

constexpr Tables build() {
  Tables t;
  for (const auto& [usage, code] : kTable) {
    t.toCode[usage] = code;
    if (t.toUsage[code] == 0) t.toUsage[code] = usage;
  }
  return t;
}

// Direct-indexed, built at compile time: lookups are safe from any thread.
constexpr Tables kTables = build();

}  // namespace

std::optional<int> keycode(int usage) {
  if (usage < 0 || usage >= static_cast<int>(kTables.toCode.size()) || kTables.toCode[usage] == 0)
    return std::nullopt;
  return kTables.toCode[usage] + 8;
}

std::optional<int> usage(std::uint32_t keycode) {
  if (keycode < 8 || keycode - 8 >= kTables.toUsage.size() || kTables.toUsage[keycode - 8] == 0) return std::nullopt;
  return kTables.toUsage[keycode - 8];
}

}  // namespace zuzoze::X11Keys
