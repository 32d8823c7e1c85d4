#include "kit/protocol/ByteWriter.h"

#include <bit>

namespace zuzoze {

ByteWriter::ByteWriter(std::ptrdiff_t capacity) {
  if (capacity > 0) data_.reserve(static_cast<std::size_t>(capacity));
}

void ByteWriter::u16(std::uint16_t v) {
  data_.push_back(static_cast<std::uint8_t>(v >> 8));
  data_.push_back(static_cast<std::uint8_t>(v));
}

void ByteWriter::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) data_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void ByteWriter::u64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) data_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void ByteWriter::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }

}  // namespace zuzoze
