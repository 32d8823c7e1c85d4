// Signalling texts from the network: the library's readers and checks and the service's
// readers of host and joiner texts take any bytes without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/src/identity.h"
#include "link/src/wire.h"
#include "service/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto host = derurid::identity::Identity::from_secret(derurid::Bytes(32, 1)).value().id();
  static const auto client = derurid::identity::Identity::from_secret(derurid::Bytes(32, 2)).value().id();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto msg = derurid::wire::FromService::parse(text)) {
    if (const auto* m = msg->as<derurid::wire::Msg>()) {
      if (auto sig = derurid::wire::Signal::from_value(m->data)) {
        (void)derurid::wire::check_hello(host, *sig, 1'700'000'000'000);
        (void)derurid::wire::check_reply(host, client, derurid::wire::Nonce{}, *sig);
        (void)derurid::wire::check_cands(derurid::ByteView(host.bytes), 1, *sig);
        (void)derurid::wire::dump_json(sig->to_value());
      }
      if (m->peer) (void)derurid::wire::parse_peer(*m->peer);
    }
  }
  if (auto cmd = vzsvc::read_host_text(text)) (void)vzsvc::msg_for_joiner(cmd->data);
  if (auto d = vzsvc::read_joiner_text(text)) (void)vzsvc::msg_for_host(vzsvc::PeerId{}, *d);
  (void)derurid::wire::clean_name(text);
  (void)derurid::wire::clip_name(text);
  return 0;
}
