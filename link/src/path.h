#pragma once
// Per-session path keys, derived by both ends from the session's TLS exporter: a probe key
// and probe id per role, and the candidate-list key.
#include <array>
#include <cstdint>
#include <optional>

#include "link/src/probe.h"
#include "link/src/quic/quic.h"

namespace derurid::path {

struct SessionKeys {
  std::uint8_t own_role = 0;   // 1 on the host, 0 on the client
  std::uint8_t peer_role = 0;
  probe::Key own_key{};
  probe::KeyId own_id{};
  probe::Key peer_key{};
  probe::KeyId peer_id{};
  std::array<std::uint8_t, 32> cands_key{};

  // 96 bytes of keying material (labels::kPathKeys, empty context): client probe key,
  // host probe key, candidate-list key. Nothing when the export fails.
  static std::optional<SessionKeys> export_from(const quic::Connection& conn, bool is_host);
  // The same from given keying material (both ends of one connection agree on it).
  static SessionKeys from_material(ByteView material96, bool is_host);

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys();
};

// A probe id: the first 4 bytes of HMAC-SHA256 under the key over labels::kProbeId.
probe::KeyId probe_id(const probe::Key& key);

}  // namespace derurid::path
