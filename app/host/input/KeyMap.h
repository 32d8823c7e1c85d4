#pragma once
// Short key names for the input log. Posting on X11 uses the keyboard position of the
// usage (zuzoze::X11Keys).
#include <string>

namespace vzhost {

struct KeyMap {
  static std::string name(int usage);
};

}  // namespace vzhost
