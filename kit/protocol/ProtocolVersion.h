#pragma once
#include <cstdint>

namespace zuzoze {

// Version of the control protocol; both roles send it in hello and welcome.
inline constexpr std::int64_t protocolVersion = 1;

// What both roles report as their platform. The protocol still reads
// "macos" and "windows" from peers.
inline constexpr const char* localPlatform = "linux";

}  // namespace zuzoze
