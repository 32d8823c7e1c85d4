#include "kit/input/DesktopKeys.h"

#include <array>
#include <utility>

namespace zuzoze::DesktopKeys {

namespace {

// Mac virtual key code -> usage, by code. Keypad 1 to 7 (83...89) are not here:
// they follow the rule code + 6.
constexpr std::pair<std::uint16_t, std::uint8_t> kMacTable[] = {
    {0, 4},     {1, 22},    {2, 7},     {3, 9},     {4, 11},    {5, 10},    {6, 29},    {7, 27},
    {8, 6},     {9, 25},    {10, 100},  {11, 5},    {12, 20},   {13, 26},   {14, 8},    {15, 21},
    {16, 28},   {17, 23},   {18, 30},   {19, 31},   {20, 32},   {21, 33},   {22, 35},   {23, 34},
    {24, 46},   {25, 38},   {26, 36},   {27, 45},   {28, 37},   {29, 39},   {30, 48},   {31, 18},
    {32, 24},   {33, 47},   {34, 12},   {35, 19},   {36, 40},   {37, 15},   {38, 13},   {39, 52},
    {40, 14},   {41, 51},   {42, 49},   {43, 54},   {44, 56},   {45, 17},   {46, 16},   {47, 55},
    {48, 43},   {49, 44},   {50, 53},   {51, 42},   {53, 41},   {54, 231},  {55, 227},  {56, 225},
    {57, 57},   {58, 226},  {59, 224},  {60, 229},  {61, 230},  {62, 228},  {64, 108},  {65, 99},
    {67, 85},   {69, 87},   {71, 83},   {72, 128},  {73, 129},  {74, 127},  {75, 84},   {76, 88},
    {78, 86},   {79, 109},  {80, 110},  {81, 103},  {82, 98},   {90, 111},  {91, 96},   {92, 97},
    {93, 137},  {94, 135},  {95, 133},  {96, 62},   {97, 63},   {98, 64},   {99, 60},   {100, 65},
    {101, 66},  {102, 145}, {103, 68},  {104, 144}, {105, 104}, {106, 107}, {107, 105}, {109, 67},
    {111, 69},  {113, 106}, {114, 73},  {115, 74},  {116, 75},  {117, 76},  {118, 61},  {119, 77},
    {120, 59},  {121, 78},  {122, 58},  {123, 80},  {124, 79},  {125, 81},  {126, 82},
};
static_assert(std::size(kMacTable) == 111);

// Small and dense: a direct-indexed array, built at compile time, so lookups
// are safe from any thread.
template <std::size_t N, std::size_t M>
constexpr std::array<std::uint8_t, N> index(const std::pair<std::uint16_t, std::uint8_t> (&table)[M]) {
  std::array<std::uint8_t, N> out{};
  for (const auto& [code, usage] : table) out[code] = usage;
  return out;
}

constexpr auto kMac = index<128>(kMacTable);

// The client's shortcuts, each written here once: with Ctrl+Alt, the key (a usage) and its name.
struct Shortcut {
  PlimCommand command;
  int usage;
  const char* name;
};
constexpr Shortcut kShortcuts[] = {
    {PlimCommand::toggleFullscreen, 9, "F"},  {PlimCommand::toggleMouseCapture, 16, "M"},
    {PlimCommand::toggleSystemKeys, 14, "K"}, {PlimCommand::toggleDisplays, 7, "D"},
    {PlimCommand::toggleStats, 22, "S"},      {PlimCommand::disconnect, 20, "Q"},
    {PlimCommand::nextDisplay, 79, "Right"},  {PlimCommand::previousDisplay, 80, "Left"},
    {PlimCommand::stow, 26, "W"},             {PlimCommand::toggleWindows, 15, "L"},
};

}  // namespace

std::optional<int> usage(std::uint16_t macKeyCode) {
  if (macKeyCode >= 83 && macKeyCode <= 89) return macKeyCode + 6;
  if (macKeyCode >= kMac.size() || kMac[macKeyCode] == 0) return std::nullopt;
  return kMac[macKeyCode];
}

std::optional<PlimCommand> localCommand(std::uint8_t kinds, bool rightAlt, int key) {
  // Control (1) + Alt (4), nothing else.
  if (kinds != 5 || rightAlt) return std::nullopt;
  for (const auto& s : kShortcuts)
    if (s.usage == key) return s.command;
  return std::nullopt;
}

std::string chordText(PlimCommand command) {
  for (const auto& s : kShortcuts)
    if (s.command == command) return std::string("Ctrl+Alt+") + s.name;
  return {};
}

std::string withChord(const std::string& title, PlimCommand command) { return title + " (" + chordText(command) + ")"; }

}  // namespace zuzoze::DesktopKeys
