#include "link/rendezvous.h"

#include "link/src/identity.h"
#include "link/src/labels.h"
#include "link/src/util.h"
#include "link/src/wire.h"

namespace derurid::rendezvous {

std::string peer_text(const PeerId& peer) { return wire::peer_text(peer); }
std::optional<PeerId> parse_peer(std::string_view text) { return wire::parse_peer(text); }
std::optional<Json> parse_json(std::string_view text) { return wire::parse_json(text); }
std::string dump_json(const Json& value) { return wire::dump_json(value); }
std::string msg_to_peer(const PeerId& from, const Json& signal) { return wire::msg_to_peer(from, signal); }
std::string msg_to_host(const Json& signal) { return wire::msg_to_host(signal); }

std::optional<HostKey> HostKey::parse(std::string_view hex) {
  auto key = util::unhex_n<32>(hex);
  if (!key) return std::nullopt;
  HostKey k;
  k.key_ = *key;
  return k;
}

std::string HostKey::room() const { return identity::DeviceId{key_}.room(); }

bool HostKey::signed_auth(std::string_view room, std::string_view time_text, std::string_view signature_hex) const {
  auto sig = util::unhex_n<64>(signature_hex);
  if (!sig) return false;
  std::string msg;
  msg.reserve(labels::kHostAuth.size() + room.size() + time_text.size());
  msg.append(labels::kHostAuth).append(room).append(time_text);
  return identity::DeviceId{key_}.verify(as_bytes(msg), *sig);
}

bool is_hex_of(std::string_view text, std::size_t bytes) { return text.size() == 2 * bytes && util::unhex(text); }

}  // namespace derurid::rendezvous
