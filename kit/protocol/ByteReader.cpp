#include "kit/protocol/ByteReader.h"

#include <bit>

namespace zuzoze {

std::optional<std::uint8_t> ByteReader::u8() {
  if (remaining() <= 0) return std::nullopt;
  return data_[static_cast<std::size_t>(offset_++)];
}

std::optional<std::uint16_t> ByteReader::u16() {
  auto b0 = u8();
  if (!b0) return std::nullopt;
  auto b1 = u8();
  if (!b1) return std::nullopt;
  return static_cast<std::uint16_t>((*b0 << 8) | *b1);
}

std::optional<std::int16_t> ByteReader::i16() {
  auto v = u16();
  if (!v) return std::nullopt;
  return static_cast<std::int16_t>(*v);
}

std::optional<std::uint32_t> ByteReader::u32() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    auto b = u8();
    if (!b) return std::nullopt;
    v = (v << 8) | *b;
  }
  return v;
}

std::optional<float> ByteReader::f32() {
  auto v = u32();
  if (!v) return std::nullopt;
  return std::bit_cast<float>(*v);
}

std::optional<std::uint64_t> ByteReader::u64() {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    auto b = u8();
    if (!b) return std::nullopt;
    v = (v << 8) | *b;
  }
  return v;
}

std::optional<ByteView> ByteReader::view(std::int64_t count) {
  if (count < 0 || count > remaining()) return std::nullopt;
  auto out = data_.subspan(static_cast<std::size_t>(offset_), static_cast<std::size_t>(count));
  offset_ += count;
  return out;
}

std::optional<Bytes> ByteReader::bytes(std::int64_t count) {
  auto v = view(count);
  if (!v) return std::nullopt;
  return Bytes(v->begin(), v->end());
}

Bytes ByteReader::rest() { return *bytes(remaining()); }

}  // namespace zuzoze
