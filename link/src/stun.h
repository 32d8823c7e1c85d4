#pragma once
// STUN Binding Requests and Binding Success Responses (RFC 5389), and resolving the
// servers' names. The requests themselves run in the multiplexer (mux::Mux::stun).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "link/src/rt.h"
#include "link/src/util.h"

namespace derurid::stun {

using TxId = std::array<std::uint8_t, 12>;
using Addr = boost::asio::ip::udp::endpoint;

// The two default public servers, on ports 3478 and 19302.
inline constexpr std::string_view kDefaultServers[] = {"stun.cloudflare.com:3478", "stun.l.google.com:19302"};

std::array<std::uint8_t, 20> request(const TxId& txid);
std::optional<TxId> response_txid(ByteView datagram);
// The mapped address of a success answer to `txid`: the first MAPPED-ADDRESS or
// XOR-MAPPED-ADDRESS attribute decides.
std::optional<Addr> parse(ByteView datagram, const TxId& txid);
// The first address of the wanted family for "host:port", resolved on the blocking pool.
rt::Task<std::optional<Addr>> resolve(std::string server, bool want_v6);

}  // namespace derurid::stun
