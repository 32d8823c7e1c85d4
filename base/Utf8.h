#pragma once
// UTF-8 from a peer, a file or a device, which should be well-formed but may not be. Here, header
// only, so that the kit, the networking library and the service read it one way.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// One code point at `i` < s.size() (advanced past it), or nothing for an ill-formed sequence
// (advanced past its maximal ill-formed part: the lead byte and the continuation bytes that could
// still have belonged to it, at least one byte). Overlong forms, surrogates and values above
// U+10FFFF are ill-formed.
inline std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return char32_t{b};
  }
  // The lead byte gives the length and the range of the second byte (which rules out the overlong
  // forms, the surrogates and what lies above U+10FFFF); later bytes are any continuation byte.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return std::nullopt;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) break;
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
  }
  i += k;
  if (k < len) return std::nullopt;
  return cp;
}

// Well-formed UTF-8 throughout.
inline bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!decodeUtf8(s, i)) return false;
  return true;
}

// The text with each maximal ill-formed part replaced by one U+FFFD: the Unicode standard's
// recommended practice, which web text decoders follow.
inline std::string lossyUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (decodeUtf8(s, i))
      out.append(s.substr(start, i - start));
    else
      out.append("\xEF\xBF\xBD");
  }
  return out;
}

// Appends the code point's UTF-8 form; a surrogate or a value above U+10FFFF, which has none,
// appends U+FFFD.
inline void appendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace base
