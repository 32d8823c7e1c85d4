#pragma once
// Wall-clock time for the host's log lines and capture times.
// Interim: moves onto the kit's WallClock once that lands.
#include <cstdint>
#include <string>

namespace vzhost {

// Microseconds since 1970-01-01 UTC.
std::int64_t wallMicros();
// Local time of day "%02d:%02d:%02d.%03d".
std::string clockText(std::int64_t micros);

}  // namespace vzhost
