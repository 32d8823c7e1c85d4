#pragma once
// Big-endian reader over a borrowed byte run. A read past the end yields
// nothing; the bytes of a failed multi-byte read stay consumed, so decoders
// reject the whole record on the first absent result.
#include <cstdint>
#include <optional>

#include "kit/protocol/Bytes.h"

namespace zuzoze {

class ByteReader {
 public:
  // The reader borrows `data`: the bytes must outlive it.
  explicit ByteReader(ByteView data) : data_(data) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::int16_t> i16();
  std::optional<std::uint32_t> u32();
  std::optional<float> f32();
  std::optional<std::uint64_t> u64();
  std::optional<Bytes> bytes(std::int64_t count);
  // A view of the next `count` bytes without copying; absent as `bytes`.
  std::optional<ByteView> view(std::int64_t count);
  Bytes rest();

  std::int64_t offset() const { return offset_; }
  std::int64_t remaining() const { return static_cast<std::int64_t>(data_.size()) - offset_; }

 private:
  ByteView data_;
  std::int64_t offset_ = 0;
};

}  // namespace zuzoze
