#pragma once
// Bytes as lower-case hex text and back, for the line protocol between tests and their tools.
#include <cstdint>
#include <string>

#include "kit/protocol/Bytes.h"

namespace vztest {

inline std::string hex(const zuzoze::Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

inline zuzoze::Bytes unhex(const std::string& s) {
  zuzoze::Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

}  // namespace vztest
