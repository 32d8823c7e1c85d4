#include "link/src/stun.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>

namespace derurid::stun {

namespace asio = boost::asio;

namespace {
constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
}

std::array<std::uint8_t, 20> request(const TxId& txid) {
  std::array<std::uint8_t, 20> r{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(txid.begin(), txid.end(), r.begin() + 8);
  return r;
}

std::optional<TxId> response_txid(ByteView d) {
  if (d.size() < 20 || d[0] != 0x01 || d[1] != 0x01 || !std::equal(kCookie, kCookie + 4, d.begin() + 4))
    return std::nullopt;
  TxId id{};
  std::copy_n(d.begin() + 8, 12, id.begin());
  return id;
}

std::optional<Addr> parse(ByteView d, const TxId& txid) {
  if (d.size() < 24) return std::nullopt;
  auto got = response_txid(d);
  if (!got || *got != txid) return std::nullopt;
  std::size_t pos = 20;
  for (;;) {
    if (d.size() - pos < 4) return std::nullopt;
    const std::uint16_t type = static_cast<std::uint16_t>(d[pos] << 8 | d[pos + 1]);
    const std::size_t len = static_cast<std::size_t>(d[pos + 2] << 8 | d[pos + 3]);
    if (len > d.size() - pos - 4) return std::nullopt;
    ByteView v = d.subspan(pos + 4, len);
    if ((type == 0x0001 || type == 0x0020) && len >= 8) {
      const bool x = type == 0x0020;
      std::uint16_t port = static_cast<std::uint16_t>(v[2] << 8 | v[3]);
      if (x) port ^= 0x2112;
      if (v[1] == 1) {
        asio::ip::address_v4::bytes_type b{};
        for (int i = 0; i < 4; ++i) b[i] = v[4 + i] ^ (x ? kCookie[i] : 0);
        return Addr(asio::ip::address_v4(b), port);
      }
      if (v[1] == 2) {
        if (len < 20) return std::nullopt;
        asio::ip::address_v6::bytes_type b{};
        for (int i = 0; i < 16; ++i) {
          std::uint8_t mask = i < 4 ? kCookie[i] : txid[static_cast<std::size_t>(i - 4)];
          b[i] = v[4 + i] ^ (x ? mask : 0);
        }
        return Addr(asio::ip::address_v6(b), port);
      }
      return std::nullopt;
    }
    pos += 4 + ((len + 3) & ~std::size_t{3});
    if (pos > d.size()) return std::nullopt;
  }
}

rt::Task<std::optional<Addr>> resolve(std::string server, bool want_v6) {
  auto job = [server = std::move(server), want_v6]() -> std::optional<Addr> {
    auto colon = server.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = server.substr(0, colon), port = server.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::io_context io;
    asio::ip::udp::resolver r(io);
    boost::system::error_code ec;
    auto results = r.resolve(host, port, ec);
    if (ec) return std::nullopt;
    for (const auto& e : results)
      if (e.endpoint().address().is_v6() == want_v6) return e.endpoint();
    return std::nullopt;
  };
  auto found = co_await rt::blocking(std::move(job));
  co_return found;
}

}  // namespace derurid::stun
