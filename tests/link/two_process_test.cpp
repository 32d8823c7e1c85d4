// A host in this process and a client in a second process (this test binary started again),
// over real UDP on loopback: pinned handshake, control messages both ways, a video frame, a
// datagram and the close.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "link/src/session.h"
#include "tests/link/relayed_pair.h"

using namespace derurid;
using namespace std::chrono_literals;
using test::run;
using Kind = session::SessionEvent::Kind;

namespace {

mux::Addr lo(std::uint16_t port) { return mux::Addr(boost::asio::ip::make_address("127.0.0.1"), port); }

session::SessionEvent next_of(rt::Receiver<session::SessionEvent>& rx, Kind kind) {
  for (;;) {
    auto e = run(rt::timeout(20s, rx.recv()));
    if (!e || !*e) throw std::runtime_error("no event");
    if ((*e)->kind == kind || (*e)->kind == Kind::Closed) return std::move(**e);
  }
}

std::shared_ptr<mux::Mux> make_mux() {
  auto [tx, rx] = rt::channel<mux::RelayPacket>(16);
  return mux::Mux::create(addr::dual_stack_socket().value(), tx).value();
}

}  // namespace

// The client half; runs only in the second process (VZ_PEER is set by the parent).
TEST(TwoProcesses, DISABLED_ClientPeer) {
  const char* env = std::getenv("VZ_PEER");
  ASSERT_TRUE(env);
  std::string spec(env);  // "<host port> <host id hex> <client secret hex>"
  auto sp1 = spec.find(' '), sp2 = spec.find(' ', sp1 + 1);
  auto port = static_cast<std::uint16_t>(std::stoi(spec.substr(0, sp1)));
  auto host_id = identity::DeviceId::parse(spec.substr(sp1 + 1, sp2 - sp1 - 1)).value();
  auto me = identity::Identity::from_secret(util::unhex(spec.substr(sp2 + 1)).value()).value();

  auto m = make_mux();
  auto route = mux::Route::make(mux::synthetic(1));
  m->add_route(route);
  m->set_direct(route, lo(port));
  std::cout << "PORT " << *m->udp_port() << std::endl;
  auto ep = quic::Endpoint::create(m, tls::endpoint_config(), nullptr).value();
  auto conn = ep->connect(route->address(), tls::client_config(me, host_id).value(), "vuzorud").value();
  ASSERT_EQ(run(conn.established()), std::nullopt);
  auto ctl = run(session::open_control_stream(conn));
  ASSERT_TRUE(ctl);
  auto s = session::Session::start({conn, ctl->first, ctl->second, {host_id.to_hex(), "host"},
                                    rt::watch(PathKind::Loopback).second, m, nullptr, nullptr, std::nullopt});
  auto ev = std::move(*s.take_events());
  auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  ASSERT_TRUE(run(s.send_control(text("hello from the client"))).ok());
  auto reply = next_of(ev, Kind::Control);
  ASSERT_EQ(reply.data, text("hello from the host"));
  auto frame = next_of(ev, Kind::Video);
  ASSERT_EQ(frame.data, Bytes(200'000, 0x77));
  ASSERT_TRUE(frame.keyframe);
  // Datagrams may drop: send a few.
  for (int i = 0; i < 5; ++i) s.send_datagram(Bytes(1100, 0x42));
  ASSERT_EQ(next_of(ev, Kind::Closed).reason, "host_shutdown");
  m->close();
}

TEST(TwoProcesses, HostHereClientInAnotherProcess) {
  auto host = identity::Identity::generate();
  auto client = identity::Identity::generate();
  auto m = make_mux();
  auto route = mux::Route::make(mux::synthetic(1));
  m->add_route(route);
  auto ep = quic::Endpoint::create(m, tls::endpoint_config(), tls::server_config(host, std::nullopt).value()).value();

  // The client secret travels to the child in its environment (a test identity only).
  std::string cmd = "VZ_PEER='" + std::to_string(*m->udp_port()) + " " + host.id().to_hex() + " " +
                    util::hex(client.certificate().private_key.view().subspan(16)) + "' " + DERURID_TEST_BINARY +
                    " --gtest_also_run_disabled_tests --gtest_filter=TwoProcesses.DISABLED_ClientPeer 2>&1";
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(child);
  char line[512];
  std::uint16_t child_port = 0;
  std::string output;
  while (std::fgets(line, sizeof line, child)) {
    output += line;
    if (std::sscanf(line, "PORT %hu", &child_port) == 1) break;
  }
  ASSERT_NE(child_port, 0) << output;
  m->set_direct(route, lo(child_port));

  auto in = run(ep->accept());
  ASSERT_TRUE(in);
  auto hc = in->accept(tls::server_config(host, client.id()).value()).value();
  ASSERT_EQ(run(hc.established()), std::nullopt);
  EXPECT_EQ(tls::peer_device_id(hc), client.id());
  auto ctl = run(session::accept_control_stream(hc));
  ASSERT_TRUE(ctl);
  auto s = session::Session::start({hc, ctl->first, ctl->second, {client.id().to_hex(), "client"},
                                    rt::watch(PathKind::Loopback).second, m, nullptr, nullptr, session::VideoBudget{}});
  auto ev = std::move(*s.take_events());
  auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  EXPECT_EQ(next_of(ev, Kind::Control).data, text("hello from the client"));
  ASSERT_TRUE(run(s.send_control(text("hello from the host"))).ok());
  EXPECT_EQ(s.send_video_frame(Bytes(200'000, 0x77), true), session::VideoSend::Sent);
  EXPECT_EQ(next_of(ev, Kind::Datagram).data, Bytes(1100, 0x42));
  hc.close(session::kCodeHostShutdown, "host shut down");
  EXPECT_EQ(next_of(ev, Kind::Closed).reason, "closed");

  while (std::fgets(line, sizeof line, child)) output += line;
  int status = ::pclose(child);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  m->close();
}
