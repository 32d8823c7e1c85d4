#include "app/host/input/KeyMap.h"

namespace vzhost {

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
    case 226: case 230: return "Alt";
    case 227: case 231: return "Super";
    default: return "usage";
  }
}

}  // namespace vzhost
