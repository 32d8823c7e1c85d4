#pragma once
// Big-endian writer for every binary format of the kit. Cannot fail.
#include <cstddef>
#include <cstdint>

#include "kit/protocol/Bytes.h"

namespace zuzoze {

class ByteWriter {
 public:
  ByteWriter() = default;
  // Reserve the exact size of the record about to be written.
  explicit ByteWriter(std::ptrdiff_t capacity);

  void u8(std::uint8_t v) { data_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void f32(float v);
  void bytes(ByteView b) { data_.insert(data_.end(), b.begin(), b.end()); }

  const Bytes& data() const& { return data_; }
  Bytes data() && { return std::move(data_); }
  Bytes take() { return std::move(data_); }

 private:
  Bytes data_;
};

}  // namespace zuzoze
