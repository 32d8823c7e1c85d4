#pragma once
// Short key names for the input log. Posting finds the usage's key once, in the desktop's own
// numbering (platform::DesktopInput::keyAt).
#include <string>

namespace vzhost {

struct KeyMap {
  static std::string name(int usage);
};

}  // namespace vzhost
