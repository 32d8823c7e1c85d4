#pragma once
// The desktop entry that starts a program at login (the XDG autostart folder's), with the keys the
// desktops read: shown as `name`, running `exec` (already quoted for the entry's Exec rules).
#include <string>

namespace platform {

std::string autostartEntry(const std::string& name, const std::string& exec);

}  // namespace platform
