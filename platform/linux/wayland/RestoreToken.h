#pragma once
// The portal's restore token: what the desktop remembers of the user's approval, kept in a file of
// the host's so that a restart needs no dialog. Empty paths keep nothing. Its folder is the user's
// own and closed to others (0700), and the token is never read or written through a link.
#include <string>

namespace platform::wayland {

std::string readToken(const std::string& path);
void writeToken(const std::string& path, const std::string& token);
// The user refused or stopped the sharing: no later start may resume it without the dialog.
void deleteToken(const std::string& path);

}  // namespace platform::wayland
