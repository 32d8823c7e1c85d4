#pragma once
// Two QUIC endpoints over plain UDP on loopback, with fresh identities, for tests.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <stdexcept>

#include "link/src/tls.h"
#include "tests/link/udp_socket.h"

namespace derurid::test {

using namespace std::chrono_literals;

template <class T>
T run(rt::Task<T> t, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto f = boost::asio::co_spawn(rt::make_strand(), std::move(t), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test task timed out");
  return f.get();
}



struct Pair {
  identity::Identity host_id = identity::Identity::generate();
  identity::Identity client_id = identity::Identity::generate();
  std::shared_ptr<UdpSocket> hs = std::make_shared<UdpSocket>();
  std::shared_ptr<UdpSocket> cs = std::make_shared<UdpSocket>();
  std::shared_ptr<quic::Endpoint> host, client;

  Pair() {
    host = quic::Endpoint::create(hs, tls::endpoint_config(), tls::server_config(host_id, std::nullopt).value()).value();
    client = quic::Endpoint::create(cs, tls::endpoint_config(), nullptr).value();
  }
  ~Pair() {
    hs->close();
    cs->close();
  }
  // Connects, with the host pinned to `expect_client` and the client to `expect_host`.
  std::pair<quic::Connection, quic::Connection> connect(const identity::DeviceId& expect_client,
                                                        const identity::DeviceId& expect_host) {
    auto cc = client->connect(hs->local_addr(), tls::client_config(client_id, expect_host).value(), "vuzorud").value();
    auto in = run(host->accept());
    EXPECT_TRUE(in);
    EXPECT_EQ(in->remote_address(), cs->local_addr());
    auto hc = in->accept(tls::server_config(host_id, expect_client).value()).value();
    return {hc, cc};
  }
};


}  // namespace derurid::test
