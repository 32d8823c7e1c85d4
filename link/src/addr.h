#pragma once
// Address rules shared by the transport core: the dual-stack socket, canonical source
// addresses, which candidates may be probed, the path kind of a direct address, and the
// local source address towards a destination. No state, no logging.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <optional>
#include <utility>

#include "link/src/lib.h"

namespace derurid::addr {

using Addr = boost::asio::ip::udp::endpoint;
using Ip = boost::asio::ip::address;

// An IPv6 UDP socket bound to [::]:0 that also carries IPv4 (V6ONLY off), with 4 MiB
// receive and 2 MiB send buffers when the system allows, non-blocking, on the runtime.
Result<boost::asio::ip::udp::socket> dual_stack_socket();
// IPv4-mapped IPv6 becomes IPv4; other IPv6 loses its scope id (and flow information).
Addr canonical(const Addr& a);
// Whether a candidate or probe source may be probed at all.
bool is_probe_target(const Addr& a, bool allow_loopback);
// The kind of a direct path to this address (never Relay).
PathKind path_kind(const Addr& a);
// The local address the system would use from `bind` towards `destination`; blocking.
std::optional<Ip> route_to(const Addr& bind, const Addr& destination);
// This computer's IPv4 and global IPv6 address, as the routes towards two public
// destinations pick them (nothing is sent); blocking, run it on the pool.
std::pair<std::optional<boost::asio::ip::address_v4>, std::optional<boost::asio::ip::address_v6>> local_ips();
// The IPv4-mapped IPv6 form of an IPv4 address (others unchanged): what the dual-stack socket sends to.
Addr to_socket_form(const Addr& a);

}  // namespace derurid::addr
