// The operations over the rendezvous side of the library: pairing links and codes and the
// client's connect (the host node is host_node.cpp).
#include "link/ffi/bridge.h"
#include "link/src/log.h"
#include "link/src/util.h"

#include "link/src/pairing.h"

namespace derurid::ffi {

namespace impl {

Result<std::string> fn_pair_code(TEXT host_id, TEXT client_id) { return derurid::pair_code(host_id, client_id); }

Result<PairLink> fn_parse_pair_link(TEXT link) {
  auto parsed = derurid::parse_pair_link(link);
  util::wipe(link);
  if (!parsed.ok()) return parsed.error();
  auto& l = parsed.value();
  PairLink out{l.host_id.to_hex(), l.service_url, l.host_name, BYTES(l.secret.begin(), l.secret.end())};
  return out;
}

void fn_connect(PendingRef p, ClientConfig config, CallbackHandle delegate) {
  util::wipe(config.identity_secret);
  release_session_delegate(delegate);
  p->complete(Outcome::error(Error::closed("connecting is not part of this library build")));
}

}  // namespace impl

}  // namespace derurid::ffi
