#include "platform/Autostart.h"

namespace platform {

std::string autostartEntry(const std::string& name, const std::string& exec) {
  // One desktop starts an entry only with its own key set; the others ignore it.
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
         "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
}

}  // namespace platform
