// Web-socket frames as the service reads and writes them once a socket is upgraded: masked
// frames from clients in, unmasked frames out, no extensions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vzsvc::frames {

enum Opcode : std::uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

struct Head {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;  // of the payload
  std::array<std::uint8_t, 4> mask{};
  std::size_t size = 0;  // of the head itself
};

enum class HeadResult { Incomplete, Ok, Bad };

// Reads the head of a client frame at the start of `bytes`. Bad: reserved bits set, an
// unknown opcode, no mask, a control frame that is fragmented or longer than 125 bytes.
HeadResult read_head(std::string_view bytes, Head& head);

// Removes the client's mask from a whole payload.
void unmask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask);

constexpr std::size_t kMaxHead = 10;
// Writes the head of a final, unmasked frame into `out`; returns its size (2, 4 or 10).
std::size_t write_head(char* out, std::uint8_t opcode, std::uint64_t length);

// The Sec-WebSocket-Accept answer to a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

}  // namespace vzsvc::frames
