#include "link/src/addr.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "link/src/rt.h"

namespace derurid::addr {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::address_v6;
using asio::ip::udp;

namespace {
// IPv4 inside an IPv4-mapped address, else the address itself.
Ip unmapped(const Ip& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}
}  // namespace

Result<udp::socket> dual_stack_socket() {
  boost::system::error_code ec;
  udp::socket s(rt::context());
  s.open(udp::v6(), ec);
  if (ec) return Error::io(ec);
  s.set_option(asio::ip::v6_only(false), ec);
  if (ec) return Error::io(ec);
  s.set_option(asio::socket_base::receive_buffer_size(4'194'304), ec);
  s.set_option(asio::socket_base::send_buffer_size(2'097'152), ec);
  s.bind(udp::endpoint(address_v6::any(), 0), ec);
  if (ec) return Error::io(ec);
  s.non_blocking(true, ec);
  if (ec) return Error::io(ec);
  return s;
}

Addr canonical(const Addr& a) {
  auto ip = a.address();
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return Addr(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), a.port());
    return Addr(address_v6(v6.to_bytes(), 0), a.port());
  }
  return a;
}

Addr to_socket_form(const Addr& a) {
  if (a.address().is_v4()) return Addr(asio::ip::make_address_v6(asio::ip::v4_mapped, a.address().to_v4()), a.port());
  return a;
}

bool is_probe_target(const Addr& a, bool allow_loopback) {
  if (a.port() == 0) return false;
  Ip ip = unmapped(a.address());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (b[0] == 0) return false;
    if (b[0] >= 224) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 127) return allow_loopback;
    if ((b[0] == 192 && b[1] == 0 && b[2] == 2) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
        (b[0] == 203 && b[1] == 0 && b[2] == 113))
      return false;
    return true;
  }
  auto b = ip.to_v6().to_bytes();
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;
  if (b[0] == 0xFF) return false;
  if (ip.to_v6().is_unspecified()) return false;
  if (b[0] == 0x01 && b[1] == 0x00) return false;  // 0100::/16 holds the synthetic relay addresses
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;
  if (ip.to_v6().is_loopback()) return allow_loopback;
  return true;
}

PathKind path_kind(const Addr& a) {
  Ip ip = unmapped(a.address());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (b[0] == 127) return PathKind::Loopback;
    if (b[0] == 10) return PathKind::DirectLocal;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return PathKind::DirectLocal;
    if (b[0] == 192 && b[1] == 168) return PathKind::DirectLocal;
    if (b[0] == 169 && b[1] == 254) return PathKind::DirectLocal;
    return PathKind::DirectInternet;
  }
  auto v6 = ip.to_v6();
  auto b = v6.to_bytes();
  if (v6.is_loopback()) return PathKind::Loopback;
  if (b[0] == 0xFC || b[0] == 0xFD) return PathKind::DirectLocal;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return PathKind::DirectLocal;
  return PathKind::DirectIpv6;
}

std::optional<Ip> route_to(const Addr& bind, const Addr& destination) {
  asio::io_context io;
  boost::system::error_code ec;
  udp::socket s(io);
  s.open(bind.protocol(), ec);
  if (ec) return std::nullopt;
  s.bind(bind, ec);
  if (ec) return std::nullopt;
  do {
    s.connect(destination, ec);
  } while (ec == asio::error::interrupted);
  if (ec) return std::nullopt;
  auto local = s.local_endpoint(ec);
  if (ec || local.address().is_unspecified()) return std::nullopt;
  Ip ip = local.address();
  if (ip.is_v6()) ip = address_v6(ip.to_v6().to_bytes(), 0);
  return ip;
}

std::pair<std::optional<address_v4>, std::optional<address_v6>> local_ips() {
  std::pair<std::optional<address_v4>, std::optional<address_v6>> out;
  if (auto v4 = route_to(Addr(address_v4::any(), 0), Addr(asio::ip::make_address("8.8.8.8"), 53)); v4 && v4->is_v4())
    out.first = v4->to_v4();
  auto v6 = route_to(Addr(address_v6::any(), 0), Addr(asio::ip::make_address("2001:4860:4860::8888"), 53));
  if (v6 && v6->is_v6() && !v6->to_v6().is_loopback() && !v6->to_v6().is_link_local()) out.second = v6->to_v6();
  return out;
}

}  // namespace derurid::addr
