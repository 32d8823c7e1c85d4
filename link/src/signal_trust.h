#pragma once
// Trust towards the rendezvous service (the service socket's TLS, signal.cpp): a header of
// its own so that the test hook below stays out of every other user of the socket.
#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace derurid::signal {

// The TLS client context of one attempt towards the service at `host` (a DNS name or an IP
// address): the system's trust store as the roots (the test roots instead, when set), path
// validation of the service's certificate for that host, TLS 1.3 only, ALPN "http/1.1".
std::shared_ptr<boost::asio::ssl::context> tls_config(const std::string& host);

// For tests only: the service's certificate must chain to these PEM roots instead of the
// system's trust store (nothing: the store again). Neither the application, the exported
// interface, the environment nor any file can reach it, so no production path can widen
// the trust.
void trust_only_for_tests(std::optional<std::string> pem_roots);

}  // namespace derurid::signal
