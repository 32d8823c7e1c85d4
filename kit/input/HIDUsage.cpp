#include "kit/input/HIDUsage.h"

namespace zuzoze::HIDUsage {

namespace {

std::optional<int> punctuation(char c) {
  switch (c) {
    case '-': return 45;
    case '=': return 46;
    case '[': return 47;
    case ']': return 48;
    case '\\': return 49;
    case ';': return 51;
    case '\'': return 52;
    case '`': return 53;
    case ',': return 54;
    case '.': return 55;
    case '/': return 56;
    case ' ': return 44;
    case '\n': return 40;
    case '\t': return 43;
    default: return std::nullopt;
  }
}

// The base character of a shifted symbol on a US keyboard.
std::optional<char> shiftedBase(char c) {
  switch (c) {
    case '!': return '1';
    case '@': return '2';
    case '#': return '3';
    case '$': return '4';
    case '%': return '5';
    case '^': return '6';
    case '&': return '7';
    case '*': return '8';
    case '(': return '9';
    case ')': return '0';
    case '_': return '-';
    case '+': return '=';
    case '{': return '[';
    case '}': return ']';
    case '|': return '\\';
    case ':': return ';';
    case '"': return '\'';
    case '~': return '`';
    case '<': return ',';
    case '>': return '.';
    case '?': return '/';
    default: return std::nullopt;
  }
}

std::optional<Typed> plain(char c) {
  if (auto u = punctuation(c)) return Typed{*u, false};
  if (c >= 'a' && c <= 'z') return Typed{a + (c - 'a'), false};
  if (c >= 'A' && c <= 'Z') return Typed{a + (c - 'A'), true};
  if (c >= '1' && c <= '9') return Typed{digit1 + (c - '1'), false};
  if (c == '0') return Typed{digit0, false};
  return std::nullopt;
}

}  // namespace

std::optional<Typed> usage(std::string_view character) {
  // Every character with a key is one ASCII scalar; anything longer (a non-ASCII
  // scalar in UTF-8, or several scalars) has none.
  if (character.size() != 1 || static_cast<unsigned char>(character[0]) > 127) return std::nullopt;
  const char c = character[0];
  if (auto base = shiftedBase(c)) {
    if (auto u = plain(*base)) return Typed{u->usage, true};
  }
  return plain(c);
}

}  // namespace zuzoze::HIDUsage
