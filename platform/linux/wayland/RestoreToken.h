#pragma once
// The portal's restore token: what the desktop remembers of the user's approval, kept in a file of
// the host's so that a restart needs no dialog. Empty paths keep nothing. Its folder is the user's
// own (base/OwnFolder.h): made and kept owner-only (0700) whatever the umask, refused where it is
// a link or another user's or where another user can change the way to it, and the token is never
// read, written or removed through a link. Where one is refused, `why` (may be null) names the
// folder at fault; a token that is not there leaves it empty.
#include <string>

namespace platform::wayland {

std::string readToken(const std::string& path, std::string* why = nullptr);
void writeToken(const std::string& path, const std::string& token, std::string* why = nullptr);
// The user refused or stopped the sharing: no later start may resume it without the dialog.
void deleteToken(const std::string& path, std::string* why = nullptr);

}  // namespace platform::wayland
