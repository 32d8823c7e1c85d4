#pragma once
// Clipboard text over the pipe a desktop hands out for one transfer, bounded both ways: another
// program at the far end may send without end, never send, or never read.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace platform::wayland {

// Reads `fd` to its end: nothing when it holds more than `most` bytes or is not done within `limit`.
std::optional<std::string> readPipeText(int fd, std::size_t most, std::chrono::milliseconds limit);
// Writes `text` into `fd` (made non-blocking): false when the reader went or took longer than
// `limit`. SIGPIPE is blocked on the calling thread, which should be one of the transfer's own.
bool writePipeText(int fd, const std::string& text, std::chrono::milliseconds limit);

}  // namespace platform::wayland
