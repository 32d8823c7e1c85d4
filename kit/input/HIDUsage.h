#pragma once
// Named USB HID keyboard usages (page 0x07), the modifier test, and typed
// characters as a usage plus Shift on a US layout.
#include <optional>
#include <string_view>

namespace zuzoze::HIDUsage {

inline constexpr int a = 4;
inline constexpr int z = 29;
inline constexpr int digit1 = 30;
inline constexpr int digit0 = 39;
inline constexpr int returnKey = 40;
inline constexpr int escape = 41;
inline constexpr int deleteBackward = 42;
inline constexpr int tab = 43;
inline constexpr int space = 44;
inline constexpr int capsLock = 57;
inline constexpr int f1 = 58;
inline constexpr int f12 = 69;
inline constexpr int home = 74;
inline constexpr int pageUp = 75;
inline constexpr int deleteForward = 76;
inline constexpr int end = 77;
inline constexpr int pageDown = 78;
inline constexpr int rightArrow = 79;
inline constexpr int leftArrow = 80;
inline constexpr int downArrow = 81;
inline constexpr int upArrow = 82;
inline constexpr int leftControl = 224;
inline constexpr int leftShift = 225;
inline constexpr int leftOption = 226;
inline constexpr int leftCommand = 227;
inline constexpr int rightControl = 228;
inline constexpr int rightShift = 229;
inline constexpr int rightOption = 230;
inline constexpr int rightCommand = 231;

// True for the eight modifier usages 224...231.
constexpr bool isModifier(int usage) { return usage >= leftControl && usage <= rightCommand; }

struct Typed {
  int usage = 0;
  bool shift = false;
  bool operator==(const Typed&) const = default;
};

// One character (a grapheme cluster as UTF-8) to the US-layout key that types
// it; nothing for anything else (accented letters, several scalars, other
// control characters).
std::optional<Typed> usage(std::string_view character);

}  // namespace zuzoze::HIDUsage
