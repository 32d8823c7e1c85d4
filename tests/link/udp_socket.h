#pragma once
// A plain UDP datagram socket for tests of the QUIC layer alone (no multiplexer).
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>

#include <boost/asio/ip/udp.hpp>

#include "link/src/quic/quic.h"

namespace derurid::test {

class UdpSocket : public quic::DatagramSocket {
 public:
  UdpSocket() : sock_(rt::executor(), boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    sock_.non_blocking(true);
  }
  quic::Addr local_addr() const override { return sock_.local_endpoint(); }
  bool send(const quic::Addr& to, ByteView data) override {
    for (;;) {
      auto n = ::sendto(sock_.native_handle(), data.data(), data.size(), 0, to.data(), to.size());
      if (n >= 0) return true;
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;  // other errors: treated as sent
    }
  }
  rt::Task<> writable() override {
    co_await sock_.async_wait(boost::asio::ip::udp::socket::wait_write, boost::asio::use_awaitable);
  }
  rt::Task<bool> recv(std::vector<quic::RecvDatagram>& out, std::size_t max) override {
    boost::system::error_code ec;
    co_await sock_.async_wait(boost::asio::ip::udp::socket::wait_read,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec || closed_) co_return false;
    while (out.size() < max) {
      quic::Addr from;
      auto n = sock_.receive_from(boost::asio::buffer(buf_), from, 0, ec);
      if (ec) break;
      if (!dropping_) out.push_back({from, Bytes(buf_, buf_ + n)});
    }
    co_return true;
  }
  // While on, every received datagram is discarded (a path that went silent).
  void set_dropping(bool on) { dropping_ = on; }
  void close() {
    closed_ = true;
    boost::system::error_code ec;
    sock_.cancel(ec);
  }

 private:
  boost::asio::ip::udp::socket sock_;
  std::uint8_t buf_[65536];
  std::atomic<bool> closed_{false};
  std::atomic<bool> dropping_{false};
};

}  // namespace derurid::test
