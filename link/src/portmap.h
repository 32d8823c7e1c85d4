#pragma once
// Router port mapping: asks the home router to forward one UDP port from its external
// address to this device, over UPnP IGD (SSDP discovery, device description, SOAP) and,
// failing that, NAT-PMP (RFC 6886) at the guessed gateway. IPv4 only.
//
// Everything here is blocking code on plain sockets with time-outs: run it on the
// runtime's pool for blocking work, never on a worker thread. Nothing here logs; every
// failure comes back as a short English text for the caller to log. Operations share no
// state; a Mapping never changes after `map` returns and may be renewed or removed from
// any thread.
#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "link/src/util.h"

namespace derurid::portmap {

using Ipv4 = boost::asio::ip::address_v4;

// A value, or the text of what went wrong.
template <class T>
class Outcome {
 public:
  Outcome(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  static Outcome fail(std::string text) { return Outcome(std::in_place_index<1>, std::move(text)); }
  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  template <std::size_t I, class A>
  Outcome(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<T, std::string> v_;
};
// Nothing on success, else the error text.
using Status = std::optional<std::string>;

inline constexpr std::uint32_t kLease = 3600;
inline constexpr std::uint16_t kNatPmpPort = 5351;
inline constexpr std::string_view kDescription = "Kuv Plim";
inline constexpr std::string_view kSearchTargets[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                                      "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};
// WAN connection services, most preferred first.
inline constexpr std::string_view kServiceTypes[] = {"urn:schemas-upnp-org:service:WANIPConnection:2",
                                                     "urn:schemas-upnp-org:service:WANIPConnection:1",
                                                     "urn:schemas-upnp-org:service:WANPPPConnection:1"};

struct Upnp {
  std::string control_url;
  std::string service_type;
};

struct Mapping {
  std::optional<Upnp> upnp;     // a UPnP mapping
  std::optional<Ipv4> gateway;  // a NAT-PMP mapping: where the requests go
  Ipv4 external_ip;
  std::uint16_t external_port = 0;  // UPnP: the requested port; NAT-PMP: the one the router gave
  std::string via;                  // "UPnP" or "NAT-PMP"
  Ipv4 local;
  std::uint16_t port = 0;  // the local UDP port, also the mapping's internal port

  // Repeats the mapping request so that the lease starts again.
  Status renew() const;
  // Asks the router to drop the mapping; every failure is ignored.
  void remove() const;
};

// Maps UDP `port` of `local` on the router, UPnP first, then NAT-PMP. Blocks for seconds.
Outcome<Mapping> map(std::uint16_t port, Ipv4 local);

// 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16.
bool is_private(Ipv4 ip);
// The narrower rule a router must pass: 10/8, 172.16/12, 192.168/16.
bool on_local_network(Ipv4 ip);

// ---------------------------------------------------------------------------------------
// The pieces of `map`, exposed for tests and fuzzing. All pure unless they say otherwise.

// The local address with its last octet replaced by 1.
Ipv4 gateway_guess(Ipv4 local);
// The M-SEARCH datagram for one search target.
std::string ssdp_search(std::string_view target);
// Whether an SSDP answer from `source` is taken: on the local network, not ourselves, and
// in our subnet (`netmask` of the interface carrying `local`; none known: only the gateway guess).
bool ssdp_source_ok(Ipv4 source, Ipv4 local, std::optional<Ipv4> netmask);
// The trimmed value of an SSDP answer's LOCATION header.
std::optional<std::string> ssdp_location(ByteView answer);
// The location when it is an http URL whose host is exactly `source`.
std::optional<std::string> usable_location(ByteView answer, Ipv4 source);
// The netmask of this system's interface that carries `local` (blocking).
std::optional<Ipv4> netmask_of(Ipv4 local);

// From a device description fetched from `location`, announced by `source`: the control
// URL and service type of the preferred WAN service, or the error text.
Outcome<Upnp> find_control(std::string_view description, std::string_view location, Ipv4 source);

// One HTTP/1.1 exchange with a router (blocking): the body of a 200 answer, or the error.
Outcome<std::string> http(const std::string& url, std::string_view method,
                          const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);
// Judges a whole HTTP answer: the body of a 200 answer (chunked or not), else the status line.
Outcome<std::string> parse_response(ByteView answer);
// A SOAP action against a control URL (blocking): the answer's body or the error.
Outcome<std::string> soap(const std::string& control_url, std::string_view service_type, std::string_view action,
                          const std::vector<std::pair<std::string, std::string>>& args);
std::string soap_body(std::string_view service_type, std::string_view action,
                      const std::vector<std::pair<std::string, std::string>>& args);
Status add_mapping(const std::string& control_url, std::string_view service_type, std::uint16_t port, Ipv4 local);

// NAT-PMP (blocking): the external port the router mapped, or the error.
Outcome<std::uint16_t> natpmp_map(Ipv4 gateway, std::uint16_t port, std::uint32_t lifetime);
std::array<std::uint8_t, 12> natpmp_request(std::uint16_t port, std::uint32_t lifetime);
// A 16-byte mapping answer: the external port, or "unexpected answer" / "the router refused (code N)".
Outcome<std::uint16_t> natpmp_mapped_port(ByteView answer);
// A 12-byte external address answer: the address, or nothing.
std::optional<Ipv4> natpmp_external(ByteView answer);

// "http://host[:port]/path" → (host part, path); errors as texts.
Outcome<std::pair<std::string, std::string>> split_url(std::string_view url);
// The URL's host as a dotted IPv4 address, if it is one.
std::optional<Ipv4> url_ip(std::string_view url);
// The text of the first element `name` (any namespace prefix), up to the next "</"; untrimmed.
std::optional<std::string> tag(std::string_view text, std::string_view name);

}  // namespace derurid::portmap
