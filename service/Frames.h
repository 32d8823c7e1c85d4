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

// Close codes the service sends for a broken protocol.
constexpr std::uint16_t kProtocolError = 1002, kNotUtf8 = 1007, kTooBig = 1009;

struct Head {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;  // of the payload
  std::array<std::uint8_t, 4> mask{};
  std::size_t size = 0;  // of the head itself
};

enum class HeadResult { Incomplete, Ok, Bad };

// Reads the head of a client frame at the start of `bytes`. Bad: reserved bits set, an
// unknown opcode, no mask, a length not in its shortest form, a control frame that is
// fragmented or longer than 125 bytes.
HeadResult read_head(std::string_view bytes, Head& head);

// Removes the client's mask from a whole payload.
void unmask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask);

constexpr std::size_t kMaxHead = 10;
// Writes the head of a final, unmasked frame into `out`; returns its size (2, 4 or 10).
std::size_t write_head(char* out, std::uint8_t opcode, std::uint64_t length);

// The Sec-WebSocket-Accept answer to a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);
// A key is 16 bytes in base64: 22 digits and "==".
bool good_key(std::string_view key);

// A close code a peer may send: 1000-1003, 1007-1014 and 3000-4999.
bool sendable_close_code(std::uint16_t code);

// What one step of the reader found.
struct Event {
  enum Kind {
    Incomplete,  // the next frame is not all there yet: nothing was used
    Fragment,    // part of a message, kept until its last fragment
    Message,     // a whole text or binary message
    Ping,
    Pong,
    Close,  // a valid close frame; `code` 0 when it carried none
    Fail,   // the connection is to be failed with `code`; nothing more is read
  } kind = Incomplete;
  std::uint8_t opcode = 0;  // Message: Text or Binary
  std::string_view data;    // payload or message; valid until the next step
  std::uint16_t code = 0;
};

// Turns the bytes a client sends into messages and control frames, as RFC 6455 has them:
// fragments joined (controls may come between them), texts checked for UTF-8, closes checked.
// A message's size is checked from its frame heads, before anything of it is buffered.
class Reader {
 public:
  explicit Reader(std::size_t max_message) : max_message_(max_message) {}

  // Reads the next frame at `p`; returns how many bytes it used. A whole frame's payload is
  // unmasked in place, so `data` may point into `p`.
  std::size_t next(char* p, std::size_t n, Event& ev);
  // Bytes of an unfinished fragmented message held.
  std::size_t held() const { return msg_.size(); }

 private:
  std::size_t max_message_;
  std::string msg_;           // a fragmented message so far
  std::uint8_t msg_kind_ = 0;  // its opcode while one is open
  bool failed_ = false;
  bool pending_clear_ = false;  // msg_ was handed out whole: cleared at the next step
};

}  // namespace vzsvc::frames
