#pragma once
// Pairing: the link a host hands out ("vuzorud://pair?..."), the six-digit code both ends
// show the owner, and the proof by which a client shows it knows the link's secret.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/src/identity.h"
#include "link/src/lib.h"

namespace derurid::pairing {

using Secret = std::array<std::uint8_t, 16>;

struct PairLink {
  identity::DeviceId host_id;
  std::string service_url;  // as read; it passed the service URL rules
  std::string host_name;    // cleaned; empty when the link has none
  Secret secret{};

  PairLink() = default;
  PairLink(const PairLink&) = default;
  PairLink& operator=(const PairLink&) = default;
  ~PairLink();

  // "vuzorud://pair?v=1&host=H&secret=S&svc=U&name=N", U and N percent-encoded.
  std::string to_link() const;
  static Result<PairLink> parse(std::string_view text);
};

// Six decimal digits from the two ids, host first.
std::string pair_code(const identity::DeviceId& host, const identity::DeviceId& client);
// HMAC-SHA256 under the secret over the proof label, the host id and the client id.
std::array<std::uint8_t, 32> proof(const Secret& secret, const identity::DeviceId& host,
                                   const identity::DeviceId& client);

// RFC 3986 percent-encoding of UTF-8 bytes: unreserved characters stay, the rest %XX.
std::string percent_encode(std::string_view text);

}  // namespace derurid::pairing

namespace derurid {
Result<pairing::PairLink> parse_pair_link(std::string_view text);
// Both ids trimmed, 64 hex digits each (host checked first).
Result<std::string> pair_code(std::string_view host_id, std::string_view client_id);
}  // namespace derurid
