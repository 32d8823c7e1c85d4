#include "kit/protocol/Utf8.h"

namespace zuzoze {

std::string decodeUtf8Lossy(ByteView bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // How many continuation bytes follow the lead, and the range the first of
    // them must lie in (which rules out overlong forms, surrogates and values
    // above U+10FFFF); later ones are always 0x80..0xBF.
    std::size_t need;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t len = 1;
    while (len <= need && i + len < n) {
      const std::uint8_t c = bytes[i + len];
      if (c < low || c > high) break;
      low = 0x80;
      high = 0xBF;
      ++len;
    }
    if (len == need + 1)
      out.append(reinterpret_cast<const char*>(&bytes[i]), len);
    else
      out += kReplacement;  // the valid start so far is one ill-formed sequence
    i += len;
  }
  return out;
}

}  // namespace zuzoze
