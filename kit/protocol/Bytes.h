#pragma once
// The byte-string type every binary format and link payload uses.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuzoze {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(ByteView b) { return std::string(b.begin(), b.end()); }
// The bytes as text, without a copy.
inline std::string_view asText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace zuzoze
