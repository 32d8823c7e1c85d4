// The operations over the rendezvous side of the library: pairing links and codes, the host
// node with its event pump, and the client's connect.
#include "link/ffi/bridge.h"
#include "link/src/log.h"
#include "link/src/util.h"

#include "link/src/pairing.h"

namespace derurid::ffi {

struct ExportedHostNode {};

HandleMap<ExportedHostNode>& host_nodes() {
  static auto* m = new HandleMap<ExportedHostNode>();
  return *m;
}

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

Result<ObjectHandle> host_node_new(HostConfig config, CallbackHandle delegate) {
  util::wipe(config.identity_secret);
  // No callback reaches a delegate whose node did not start.
  release_host_delegate(delegate);
  throw std::runtime_error("the host node is not part of this library build");
}

void host_node_approve_pairing(std::shared_ptr<ExportedHostNode>, TEXT) {}
std::string host_node_begin_pairing(std::shared_ptr<ExportedHostNode>) { return {}; }
void host_node_cancel_pairing(std::shared_ptr<ExportedHostNode>) {}
void host_node_deny_pairing(std::shared_ptr<ExportedHostNode>, TEXT) {}
void host_node_set_keep_older_sessions(std::shared_ptr<ExportedHostNode>, BOOL) {}
void host_node_set_paired(std::shared_ptr<ExportedHostNode>, LIST_PairedDevice) {}
void host_node_shutdown(std::shared_ptr<ExportedHostNode>) {}
HostStatus host_node_status(std::shared_ptr<ExportedHostNode>) { return {}; }

void fn_connect(PendingRef p, ClientConfig config, CallbackHandle delegate) {
  util::wipe(config.identity_secret);
  release_session_delegate(delegate);
  p->complete(Outcome::error(Error::closed("connecting is not part of this library build")));
}

}  // namespace impl

}  // namespace derurid::ffi
