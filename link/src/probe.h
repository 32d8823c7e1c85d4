#pragma once
// Path probes: 33-byte authenticated datagrams that test whether a candidate address
// reaches the peer directly, and the sorting of every datagram the socket receives.
#include <array>
#include <cstdint>
#include <optional>

#include "link/src/util.h"

namespace derurid::probe {

inline constexpr std::size_t kSize = 33;
inline constexpr std::array<std::uint8_t, 4> kTag{0x0D, 0x51, 0x5A, 0x58};
inline constexpr std::uint8_t kRequest = 1;
inline constexpr std::uint8_t kAnswer = 2;

using KeyId = std::array<std::uint8_t, 4>;
using Key = std::array<std::uint8_t, 32>;

enum class Class { Stun, Probe, Quic };

// STUN binding success answer, path probe, or anything else (QUIC).
Class classify(ByteView datagram);
// The key id of a path probe (33 bytes beginning with the tag); unchecked.
std::optional<KeyId> key_id(ByteView datagram);

// A request or answer: tag, the sender's id, kind, sequence, and the first 16 bytes of
// HMAC-SHA256 under the sender's key over the first 17 bytes.
std::array<std::uint8_t, kSize> build(const KeyId& own_id, const Key& own_key, std::uint8_t kind, std::uint64_t sequence);

struct Checked {
  std::uint8_t kind;
  std::uint64_t sequence;
};
// A probe from the peer: tag and id, then the MAC (compared whole), then the kind (1 or
// 2), and no request with sequence 0. Anything else: nothing.
std::optional<Checked> check(ByteView datagram, const KeyId& peer_id, const Key& peer_key);

}  // namespace derurid::probe
