#pragma once
// One record of the development link: kind byte, 32-bit big-endian length, payload.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/protocol/Bytes.h"

namespace zuzoze {

struct TCPFrame {
  enum class Kind : std::uint8_t {
    hello = 1,
    control = 2,
    video = 3,
    videoKeyframe = 4,
    datagram = 5,
    ping = 6,
    pong = 7,
    close = 8,
  };
  static std::optional<Kind> kindFrom(std::uint8_t raw);

  static constexpr std::int64_t headerSize = 5;
  // The largest payload a decoder accepts.
  static constexpr std::int64_t maxPayload = 33'554'432;

  Kind kind;
  Bytes payload;

  // The frame's wire bytes. A payload that does not fit 32 bits throws std::length_error.
  Bytes encoded() const;
  // Just the 5 header bytes, for senders that write the payload from where it is.
  static std::array<std::uint8_t, 5> header(Kind kind, std::size_t payloadSize);

  bool operator==(const TCPFrame&) const = default;
};

// Splits a received byte stream into frames. Not thread-safe: one reader.
class TCPFrameDecoder {
 public:
  // Appends `bytes` and returns every frame now complete, oldest first. Throws
  // LinkError::protocolError for an unknown kind or an oversized length, judged on
  // the header alone; after a throw the decoder must not be fed again.
  std::vector<TCPFrame> feed(ByteView bytes);
  // Bytes held that do not yet form a frame.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  Bytes buffer_;
};

}  // namespace zuzoze
