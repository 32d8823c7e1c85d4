#include "kit/link/tcp/TCPFrame.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <string>

#include "kit/link/LinkError.h"
#include "kit/protocol/ByteWriter.h"

namespace zuzoze {

std::optional<TCPFrame::Kind> TCPFrame::kindFrom(std::uint8_t raw) {
  if (raw < 1 || raw > 8) return std::nullopt;
  return static_cast<Kind>(raw);
}

std::array<std::uint8_t, 5> TCPFrame::header(Kind kind, std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("frame payload over 4 GiB");
  return {static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(size >> 24),
          static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 8),
          static_cast<std::uint8_t>(size)};
}

Bytes TCPFrame::encoded() const {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("frame payload over 4 GiB");
  ByteWriter w(static_cast<std::ptrdiff_t>(payload.size()) + headerSize);
  w.u8(static_cast<std::uint8_t>(kind));
  w.u32(static_cast<std::uint32_t>(payload.size()));
  w.bytes(payload);
  return std::move(w).data();
}

std::vector<TCPFrame> TCPFrameDecoder::feed(ByteView bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::vector<TCPFrame> frames;
  std::size_t consumed = 0;
  constexpr std::size_t header = TCPFrame::headerSize;
  while (buffer_.size() - consumed >= header) {
    const std::uint8_t* h = buffer_.data() + consumed;
    const auto kind = TCPFrame::kindFrom(h[0]);
    if (!kind) throw LinkError::protocolError("unknown frame type " + std::to_string(h[0]));
    const std::uint32_t length = std::uint32_t{h[1]} << 24 | std::uint32_t{h[2]} << 16 |
                                 std::uint32_t{h[3]} << 8 | std::uint32_t{h[4]};
    if (length > TCPFrame::maxPayload)
      throw LinkError::protocolError("frame of " + std::to_string(length) + " bytes is too large");
    if (buffer_.size() - consumed < header + length) break;
    const auto* start = h + header;
    frames.push_back({*kind, Bytes(start, start + length)});
    consumed += header + length;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return frames;
}

}  // namespace zuzoze
