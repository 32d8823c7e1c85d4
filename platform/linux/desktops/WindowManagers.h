#pragma once
// The window managers by the names they give (an X window list's, or the desktop object's own
// where no list names one): the only place they are spelled.
namespace platform::desktops {

constexpr const char* kGnomeShell = "GNOME Shell";
constexpr const char* kKWin = "KWin";

}  // namespace platform::desktops
