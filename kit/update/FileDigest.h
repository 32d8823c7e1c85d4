#pragma once
// SHA-256 of a file, read in chunks of 1 MiB so a file of any size is hashed without
// holding it in memory.
#include <filesystem>
#include <string>

namespace zuzoze {

inline constexpr std::size_t kDigestChunk = 1 << 20;

// 64 lower-case hexadecimal digits. Throws std::filesystem::filesystem_error when the
// file cannot be opened or read.
std::string sha256Hex(const std::filesystem::path& file);

}  // namespace zuzoze
