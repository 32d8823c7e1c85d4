// The operations over the rendezvous side of the library: pairing links and codes and the
// client's connect (the host node is host_node.cpp).
#include "link/ffi/bridge.h"
#include "link/src/log.h"
#include "link/src/util.h"

#include "link/src/pairing.h"
#include "link/src/connect.h"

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

namespace {
// The client's connect on the runtime; its session is wrapped and handed the delegate, which
// then receives every event from the first on. A failure releases the delegate unused.
rt::Task<> connect_task(PendingRef p, client::ClientConfig config, CallbackHandle delegate) {
  std::optional<Outcome> outcome;
  try {
    auto r = co_await client::connect(std::move(config));
    if (r.ok()) {
      auto exported = wrap_session(std::move(r.value()));
      exported->cell->set(delegate);
      outcome = Outcome::success(ObjectHandle{sessions().insert(exported)});
    } else {
      release_session_delegate(delegate);
      outcome = Outcome::error(r.error());
    }
  } catch (const std::exception& e) {
    release_session_delegate(delegate);
    outcome = Outcome::error(Error::closed(e.what()));
  }
  p->complete(std::move(*outcome));
}
}  // namespace

void fn_connect(PendingRef p, ClientConfig config, CallbackHandle delegate) {
  client::ClientConfig c;
  c.service_url = std::move(config.service_url);
  c.identity_secret = SecretBytes(config.identity_secret);
  util::wipe(config.identity_secret);
  c.device_name = std::move(config.device_name);
  c.host_id = std::move(config.host_id);
  if (config.pair_secret) {
    c.pair_secret = SecretBytes(*config.pair_secret);
    util::wipe(*config.pair_secret);
  }
  c.allow_loopback = config.allow_loopback;
  c.force_relay = config.force_relay;
  rt::detach(connect_task(std::move(p), std::move(c), delegate));
}

}  // namespace impl

}  // namespace derurid::ffi
