#include "kit/link/WakeOnLAN.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kit/link/WakeKey.h"

namespace zuzoze::WakeOnLAN {

namespace {
// Splits at every separator, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}
}  // namespace

std::optional<Bytes> magicPacket(ByteView mac) {
  if (mac.size() != 6) return std::nullopt;
  Bytes packet(6, 0xFF);
  packet.reserve(102);
  for (int k = 0; k < 16; ++k) packet.insert(packet.end(), mac.begin(), mac.end());
  return packet;
}

std::optional<Bytes> parseMAC(std::string_view text) {
  const char sep = text.find('-') != std::string_view::npos ? '-' : ':';
  const auto pieces = split(text, sep);
  if (pieces.size() != 6) return std::nullopt;
  Bytes out;
  for (auto piece : pieces) {
    auto byte = piece.size() == 2 ? WakeKey::hexBytes(piece) : std::nullopt;
    if (!byte) return std::nullopt;
    out.push_back(byte->front());
  }
  bool allZero = true, allFF = true;
  for (auto b : out) {
    allZero = allZero && b == 0x00;
    allFF = allFF && b == 0xFF;
  }
  if (allZero || allFF) return std::nullopt;
  return out;
}

std::string formatMAC(ByteView bytes) {
  std::string out;
  char buf[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  const auto pieces = split(text, '.');
  if (pieces.size() != 4) return std::nullopt;
  std::uint32_t address = 0;
  for (auto piece : pieces) {
    if (piece.empty() || piece.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address = address << 8 | value;
  }
  return address;
}

std::string formatIPv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

std::optional<std::string> unicastTarget(const WakeInfo& wake, const std::vector<IPv4Interface>& interfaces) {
  if (!wake.ipv4) return std::nullopt;
  const auto ip = parseIPv4(*wake.ipv4);
  if (!ip) return std::nullopt;
  for (const auto& itf : interfaces) {
    const std::uint32_t mask = itf.netmask;
    if (mask == 0 || mask == 0xFFFFFFFFu) continue;
    const std::uint32_t hostBits = *ip & ~mask;
    if (*ip != itf.address && ((*ip ^ itf.address) & mask) == 0 && hostBits != 0 && hostBits != ~mask)
      return formatIPv4(*ip);
  }
  return std::nullopt;
}

void send(Bytes packet, std::string host) {
  std::thread([packet = std::move(packet), host = std::move(host)] {
    namespace asio = boost::asio;
    using asio::ip::udp;
    asio::io_context io;
    udp::resolver resolver(io);
    udp::socket socket(io);
    asio::steady_timer deadline(io, std::chrono::seconds(3));
    deadline.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      resolver.cancel();
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    resolver.async_resolve(udp::v4(), host, std::to_string(port), [&](boost::system::error_code ec,
                                                                       udp::resolver::results_type results) {
      if (ec || results.empty()) {
        deadline.cancel();
        return;
      }
      const udp::endpoint target = *results.begin();
      boost::system::error_code err;
      socket.open(target.protocol(), err);
      if (err) {
        deadline.cancel();
        return;
      }
      socket.async_send_to(asio::buffer(packet), target, [&](boost::system::error_code, std::size_t) {
        boost::system::error_code ignored;
        socket.close(ignored);
        deadline.cancel();
      });
    });
    io.run();
  }).detach();
}

}  // namespace zuzoze::WakeOnLAN
