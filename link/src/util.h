#pragma once
// Small shared utilities: hex text, secure random bytes, HMAC-SHA256, constant-time
// comparison, wiping and the wall clock. Stateless; callable from any thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace derurid {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

namespace util {

// Two lower-case hex digits per byte, high nibble first.
std::string hex(ByteView bytes);
// The inverse of `hex`; both cases accepted, nothing skipped. Absent on odd length or a non-digit.
std::optional<Bytes> unhex(std::string_view text);

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex_n(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = unhex(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// ASCII white space off both ends.
std::string_view trim_ascii(std::string_view s);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// Unicode White_Space off both ends of UTF-8 text.
std::string_view trim_space(std::string_view s);

// Fills `out` from the operating system's secure random source in one request.
// A failing source is fatal: the process stops with "the system random generator works".
void fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random() {
  std::array<std::uint8_t, N> out{};
  fill_random(out);
  return out;
}

// HMAC-SHA256 under `key` over the concatenation of `parts`.
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// SHA-256 over the concatenation of `parts`.
std::array<std::uint8_t, 32> sha256(std::initializer_list<ByteView> parts);

// Equal lengths and equal bytes, in time independent of where the first difference lies.
bool ct_eq(ByteView a, ByteView b);

// Overwrites memory with zeros in a way the optimiser keeps.
void wipe(void* data, std::size_t len);
template <class C>
void wipe(C& c) {
  wipe(c.data(), c.size() * sizeof(*c.data()));
}

// Wall-clock milliseconds since 1970 for a time point; 0 before 1970.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);
// The wall clock now, in milliseconds since 1970-01-01 00:00:00 UTC.
std::uint64_t now_ms();

}  // namespace util

// A byte buffer that wipes its contents (and spare capacity) when dropped or reassigned.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView b) : b_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  SecretBytes& operator=(SecretBytes o) noexcept {
    clear();
    b_.swap(o.b_);
    return *this;
  }
  ~SecretBytes() { clear(); }
  void clear() {
    b_.resize(b_.capacity());
    util::wipe(b_);
    b_.clear();
  }
  ByteView view() const { return b_; }
  std::size_t size() const { return b_.size(); }
  const std::uint8_t* data() const { return b_.data(); }

 private:
  Bytes b_;
};

}  // namespace derurid
