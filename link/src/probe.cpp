#include "link/src/probe.h"

#include <algorithm>

namespace derurid::probe {

Class classify(ByteView d) {
  if (d.size() < 20) return Class::Quic;
  if (d[0] == 0x01 && d[1] == 0x01 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42) return Class::Stun;
  if (d.size() == kSize && std::equal(kTag.begin(), kTag.end(), d.begin())) return Class::Probe;
  return Class::Quic;
}

std::optional<KeyId> key_id(ByteView d) {
  if (d.size() != kSize || !std::equal(kTag.begin(), kTag.end(), d.begin())) return std::nullopt;
  KeyId id{};
  std::copy_n(d.begin() + 4, 4, id.begin());
  return id;
}

std::array<std::uint8_t, kSize> build(const KeyId& own_id, const Key& own_key, std::uint8_t kind, std::uint64_t sequence) {
  std::array<std::uint8_t, kSize> p{};
  std::copy(kTag.begin(), kTag.end(), p.begin());
  std::copy(own_id.begin(), own_id.end(), p.begin() + 4);
  p[8] = kind;
  for (int i = 0; i < 8; ++i) p[9 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  auto mac = util::hmac_sha256(own_key, {ByteView(p).first(17)});
  std::copy_n(mac.begin(), 16, p.begin() + 17);
  return p;
}

std::optional<Checked> check(ByteView d, const KeyId& peer_id, const Key& peer_key) {
  if (d.size() != kSize || !std::equal(kTag.begin(), kTag.end(), d.begin()) ||
      !std::equal(peer_id.begin(), peer_id.end(), d.begin() + 4))
    return std::nullopt;
  auto mac = util::hmac_sha256(peer_key, {d.first(17)});
  if (!util::ct_eq(ByteView(mac).first(16), d.subspan(17, 16))) return std::nullopt;
  std::uint8_t kind = d[8];
  if (kind != kRequest && kind != kAnswer) return std::nullopt;
  std::uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) seq = seq << 8 | d[9 + static_cast<std::size_t>(i)];
  if (kind == kRequest && seq == 0) return std::nullopt;
  return Checked{kind, seq};
}

}  // namespace derurid::probe
