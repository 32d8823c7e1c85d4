#include "app/host/KeyMap.h"

namespace vzhost {

const std::unordered_map<int, std::uint16_t>& KeyMap::table() {
  static const std::unordered_map<int, std::uint16_t> map{
      {4, 0},
      {5, 11},
      {6, 8},
      {7, 2},
      {8, 14},
      {9, 3},
      {10, 5},
      {11, 4},
      {12, 34},
      {13, 38},
      {14, 40},
      {15, 37},
      {16, 46},
      {17, 45},
      {18, 31},
      {19, 35},
      {20, 12},
      {21, 15},
      {22, 1},
      {23, 17},
      {24, 32},
      {25, 9},
      {26, 13},
      {27, 7},
      {28, 16},
      {29, 6},
      {30, 18},
      {31, 19},
      {32, 20},
      {33, 21},
      {34, 23},
      {35, 22},
      {36, 26},
      {37, 28},
      {38, 25},
      {39, 29},
      {40, 36},
      {41, 53},
      {42, 51},
      {43, 48},
      {44, 49},
      {45, 27},
      {46, 24},
      {47, 33},
      {48, 30},
      {49, 42},
      {50, 42},
      {51, 41},
      {52, 39},
      {53, 50},
      {54, 43},
      {55, 47},
      {56, 44},
      {57, 57},
      {58, 122},
      {59, 120},
      {60, 99},
      {61, 118},
      {62, 96},
      {63, 97},
      {64, 98},
      {65, 100},
      {66, 101},
      {67, 109},
      {68, 103},
      {69, 111},
      {73, 114},
      {74, 115},
      {75, 116},
      {76, 117},
      {77, 119},
      {78, 121},
      {79, 124},
      {80, 123},
      {81, 125},
      {82, 126},
      {84, 75},
      {85, 67},
      {86, 78},
      {87, 69},
      {88, 76},
      {89, 83},
      {90, 84},
      {91, 85},
      {92, 86},
      {93, 87},
      {94, 88},
      {95, 89},
      {96, 91},
      {97, 92},
      {98, 82},
      {99, 65},
      {100, 10},
      {103, 81},
      {104, 105},
      {105, 107},
      {106, 113},
      {107, 106},
      {108, 64},
      {109, 79},
      {110, 80},
      {111, 90},
      {224, 59},
      {225, 56},
      {226, 58},
      {227, 55},
      {228, 62},
      {229, 60},
      {230, 61},
      {231, 54}};
  return map;
}

std::optional<std::uint16_t> KeyMap::keyCode(int usage) {
  auto it = table().find(usage);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

std::string KeyMap::name(int usage) {
  if (usage >= 4 && usage <= 29) return std::string(1, char('a' + usage - 4));
  if (usage >= 30 && usage <= 38) return std::to_string(usage - 29);
  switch (usage) {
    case 39: return "0";
    case 40: return "Return";
    case 41: return "Esc";
    case 42: return "Delete";
    case 43: return "Tab";
    case 44: return "Space";
    case 79: return "Right";
    case 80: return "Left";
    case 81: return "Down";
    case 82: return "Up";
    case 224: case 228: return "Control";
    case 225: case 229: return "Shift";
    case 226: case 230: return "Option";
    case 227: case 231: return "Command";
    default: return "usage";
  }
}

}  // namespace vzhost
