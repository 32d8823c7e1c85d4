#pragma once
// Xlib for the tests, without its macros named like ordinary words: a test program compiles its
// files in batches, and None, Bool, Status, KeyPress … would break the toolkit's and the project's
// headers that a later file of the batch parses. The few the tests use stay, as constants.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace vztest::xlib {
inline constexpr int kTrue = True;
inline constexpr int kFalse = False;
inline constexpr int kSuccess = Success;
inline constexpr int kKeyPress = KeyPress;
inline constexpr Time kCurrentTime = CurrentTime;
}  // namespace vztest::xlib

#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
#undef Always
#undef Above
#undef Below
#undef Complex
#undef CurrentTime
#undef CursorShape
#undef DestroyAll
#undef Expose
#undef FocusIn
#undef FocusOut
#undef FontChange
#undef GrayScale
#undef KeyPress
#undef KeyRelease
#undef Unsorted

inline constexpr int True = vztest::xlib::kTrue;
inline constexpr int False = vztest::xlib::kFalse;
inline constexpr int Success = vztest::xlib::kSuccess;
inline constexpr int KeyPress = vztest::xlib::kKeyPress;
inline constexpr Time CurrentTime = vztest::xlib::kCurrentTime;
