#pragma once
// Name resolution that a time limit or a task cancellation ends at once: c-ares, driven by
// the runtime's reactor, instead of the system resolver's blocking call on the pool (which
// nothing can interrupt, so a name server that never answers would outlast any limit).
#include <boost/asio/ip/address.hpp>
#include <string>
#include <variant>
#include <vector>

#include "link/src/rt.h"

namespace derurid::dns {

using Addresses = std::vector<boost::asio::ip::address>;

// The addresses of `host`, IPv4 and IPv6 in the order the resolver gives them; a numeric
// address comes back as it is without a lookup. The hosts file and the system's name
// servers are consulted as the C library would. On failure, the resolver's error text.
// Cancelling the waiting task (a time limit, a stop) ends the lookup at once.
rt::Task<std::variant<Addresses, std::string>> lookup(std::string host);

// For tests only: ask these name servers ("127.0.0.1:5300", comma-separated) instead of the
// system's. Empty: the system's configuration again.
void set_test_servers(std::string servers);

}  // namespace derurid::dns
