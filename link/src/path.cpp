#include "link/src/path.h"

#include <algorithm>

#include "link/src/labels.h"

namespace derurid::path {

probe::KeyId probe_id(const probe::Key& key) {
  auto mac = util::hmac_sha256(key, {as_bytes(labels::kProbeId)});
  probe::KeyId id{};
  std::copy_n(mac.begin(), 4, id.begin());
  return id;
}

SessionKeys SessionKeys::from_material(ByteView m, bool is_host) {
  probe::Key client{}, host{};
  SessionKeys k;
  std::copy_n(m.begin(), 32, client.begin());
  std::copy_n(m.begin() + 32, 32, host.begin());
  std::copy_n(m.begin() + 64, 32, k.cands_key.begin());
  k.own_role = is_host ? 1 : 0;
  k.peer_role = is_host ? 0 : 1;
  k.own_key = is_host ? host : client;
  k.peer_key = is_host ? client : host;
  k.own_id = probe_id(k.own_key);
  k.peer_id = probe_id(k.peer_key);
  util::wipe(client);
  util::wipe(host);
  return k;
}

std::optional<SessionKeys> SessionKeys::export_from(const quic::Connection& conn, bool is_host) {
  auto m = conn.export_keying_material(labels::kPathKeys, 96);
  if (!m || m->size() != 96) return std::nullopt;
  auto k = from_material(*m, is_host);
  util::wipe(*m);
  return k;
}

SessionKeys::~SessionKeys() {
  util::wipe(own_key);
  util::wipe(peer_key);
  util::wipe(cands_key);
}

}  // namespace derurid::path
