#pragma once
// Pinned TLS 1.3 and the QUIC settings of a session: each end accepts exactly one expected
// peer, the device whose id equals the Ed25519 key in the certificate it presents.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/src/identity.h"
#include "link/src/lib.h"
#include "link/src/quic/quic.h"

namespace derurid::tls {

// The application protocol of every session.
inline constexpr std::string_view kAlpn = "vuzorud/1";
// The one verifier failure text callers look for.
inline constexpr std::string_view kUnexpectedDevice = "unexpected device id";
inline constexpr std::string_view kBadEncoding = "invalid peer certificate: bad encoding";

// Accepts only the certificate of `expected`; absent accepts nothing. Immutable and shared.
class DeviceVerifier final : public quic::PeerVerifier {
 public:
  explicit DeviceVerifier(std::optional<identity::DeviceId> expected) : expected_(expected) {}
  std::optional<std::string> check(ByteView end_entity_der) const override;
  const std::optional<identity::DeviceId>& expected() const { return expected_; }
  // "DeviceVerifier { expected: ... }"
  std::string debug() const;

 private:
  std::optional<identity::DeviceId> expected_;
};

// The shared transport settings: the peer may open `bidi` bidirectional and `uni`
// unidirectional streams at a time; idle 20 s, keep-alive 4 s, 1,200-byte packets.
std::shared_ptr<const quic::TransportSettings> transport(std::uint32_t bidi, std::uint32_t uni);
// Endpoint settings of both roles: fixed bit never greased, version 1.
quic::EndpointConfig endpoint_config();

// Client side: pinned to the host's id; the host may open 64 unidirectional streams.
Result<std::shared_ptr<const quic::ClientConfig>> client_config(const identity::Identity& me,
                                                                const identity::DeviceId& host);
// Host side: pinned to `expected` (none refuses every client); the client may open one
// bidirectional stream. Migration off.
Result<std::shared_ptr<const quic::ServerConfig>> server_config(const identity::Identity& me,
                                                                std::optional<identity::DeviceId> expected);

// The device id of the certificate the peer presented, or nothing.
std::optional<identity::DeviceId> peer_device_id(const quic::Connection& conn);

}  // namespace derurid::tls
