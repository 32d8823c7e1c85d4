// Drives the real service process over loopback sockets through what hosts and clients
// rely on: refusals and their bodies, peer stamping, relay framing both ways, kick order,
// keep-alive, eviction and host replacement.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "link/src/identity.h"
#include "link/src/util.h"
#include "link/src/wire.h"
#include "tests/service/ServiceProcess.h"
#include "tests/service/WsClient.h"

namespace {

using namespace std::chrono_literals;
using derurid::identity::Identity;
using nlohmann::json;
using vztest::ServiceProcess;
using vztest::WsClient;
using vztest::WsMessage;

std::uint64_t now_s() { return derurid::util::now_ms() / 1000; }

std::string host_path(const Identity& id, const std::string& prefix = "") {
  return prefix + "/v1/rooms/" + id.id().room() + "/host";
}
std::string join_path(const Identity& id, const std::string& prefix = "") {
  return prefix + "/v1/rooms/" + id.id().room() + "/join";
}

json parse(const std::string& text) { return json::parse(text); }

// Reads the next text and returns it as JSON (fails the test on anything else).
json next_json(WsClient& c, std::chrono::milliseconds limit = 5s) {
  WsMessage m = c.recv_text(limit);
  EXPECT_EQ(m.kind, WsMessage::Text) << m.data;
  if (m.kind != WsMessage::Text) return json();
  return parse(m.data);
}

// A host in its room and one joiner, with the joiner's peer id as both saw it.
struct Room {
  Identity id = Identity::generate();
  WsClient host, joiner;
  std::string peer;

  void open(const ServiceProcess& svc) {
    ASSERT_FALSE(host.connect(svc.port(), host_path(id), id.host_auth(now_s())));
    ASSERT_FALSE(joiner.connect(svc.port(), join_path(id)));
    json joined = next_json(joiner);
    ASSERT_EQ(joined["t"], "joined");
    peer = joined["peer"];
    json join = next_json(host);
    ASSERT_EQ(join["t"], "join");
    ASSERT_EQ(join["peer"], peer);
  }
};

std::string raw_peer(const std::string& hex) {
  auto b = derurid::util::unhex_n<4>(hex);
  return std::string(reinterpret_cast<const char*>(b->data()), 4);
}

TEST(ServiceConformance, RefusedUpgradesCarryStatusAndErrorCode) {
  ServiceProcess svc({"--room-size", "1"});
  Identity host = Identity::generate(), other = Identity::generate();
  std::string good = host.host_auth(now_s());
  std::string tampered = good;
  tampered.back() = tampered.back() == '0' ? '1' : '0';

  struct Case {
    const char* what;
    std::string path, auth;
    unsigned status;
    const char* code;
  } cases[] = {
      {"join without a host", join_path(host), "", 404, "host_offline"},
      {"host without authorization", host_path(host), "", 403, "forbidden"},
      {"host authorized for another room", host_path(host), other.host_auth(now_s()), 403, "forbidden"},
      {"host with a stale stamp", host_path(host), host.host_auth(now_s() - 600), 403, "forbidden"},
      {"host stamped in the future", host_path(host), host.host_auth(now_s() + 600), 403, "forbidden"},
      {"host with a tampered signature", host_path(host), tampered, 403, "forbidden"},
      {"host with junk", host_path(host), "VuzOrud x.y.z", 403, "forbidden"},
      {"unknown path", "/v1/rooms/" + host.id().room() + "/peek", "", 404, "not_found"},
      {"room id in upper case", "/v1/rooms/ABCDEF0123456789ABCDEF0123456789/join", "", 404, "not_found"},
  };
  for (const auto& c : cases) {
    WsClient ws;
    auto refused = ws.connect(svc.port(), c.path, c.auth);
    ASSERT_TRUE(refused) << c.what;
    EXPECT_EQ(refused->status, c.status) << c.what;
    EXPECT_EQ(parse(refused->body)["error"], c.code) << c.what;
  }

  // A full room: the second joiner is refused with room_full.
  WsClient h, j1, j2;
  ASSERT_FALSE(h.connect(svc.port(), host_path(host), good));
  ASSERT_FALSE(j1.connect(svc.port(), join_path(host)));
  auto full = j2.connect(svc.port(), join_path(host));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 429u);
  EXPECT_EQ(parse(full->body)["error"], "room_full");

  // The log names refusals but never carries an authorization value.
  std::string log = svc.log();
  EXPECT_NE(log.find("bad signature"), std::string::npos);
  EXPECT_NE(log.find("host_offline"), std::string::npos);
  EXPECT_EQ(log.find(good.substr(good.rfind('.') + 1)), std::string::npos);
  EXPECT_EQ(log.find(tampered.substr(tampered.rfind('.') + 1)), std::string::npos);
}

TEST(ServiceConformance, AttemptsPerAddressAreLimited) {
  ServiceProcess svc({"--attempt-burst", "3", "--attempt-rate", "0.01"});
  Identity host = Identity::generate();
  for (int i = 0; i < 3; ++i) {
    WsClient ws;
    auto r = ws.connect(svc.port(), join_path(host));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404u);
  }
  WsClient ws;
  auto r = ws.connect(svc.port(), join_path(host));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429u);
  EXPECT_EQ(parse(r->body)["error"], "rate_limited");
}

TEST(ServiceConformance, RepeatedAuthorizationIsAcceptedAndReplacesTheHostWith4001) {
  ServiceProcess svc;
  Room room;
  room.open(svc);
  // The same value again (a quick reconnect repeats it): accepted, and the old host socket
  // learns with 4001 that it lost the room; the joiner of the old host gets 4000.
  std::string value = room.id.host_auth(now_s());
  WsClient second;
  ASSERT_FALSE(second.connect(svc.port(), host_path(room.id), value));
  WsMessage old = room.host.recv_text();
  EXPECT_EQ(old.kind, WsMessage::Closed);
  EXPECT_EQ(old.close_code, 4001);
  WsMessage j = room.joiner.recv_text();
  EXPECT_EQ(j.kind, WsMessage::Closed);
  EXPECT_EQ(j.close_code, 4000);

  WsClient third;
  ASSERT_FALSE(third.connect(svc.port(), host_path(room.id), value));
  EXPECT_EQ(second.recv_text().close_code, 4001);
}

TEST(ServiceConformance, ServiceStampsThePeerAndRoutesTexts) {
  ServiceProcess svc;
  Room room;
  room.open(svc);

  // A joiner's own "peer" never reaches the host: the service writes the real one.
  json data = {{"k", "hello"}, {"v", 1}, {"nested", {{"a", {1, 2, 3}}}}};
  room.joiner.send_text(json{{"t", "msg"}, {"peer", "deadbeef"}, {"data", data}}.dump());
  json got = next_json(room.host);
  EXPECT_EQ(got["t"], "msg");
  EXPECT_EQ(got["peer"], room.peer);
  EXPECT_EQ(got["data"], data);
  // What the library reads from it.
  auto parsed = derurid::wire::FromService::parse(got.dump());
  ASSERT_TRUE(parsed && parsed->as<derurid::wire::Msg>());
  EXPECT_EQ(*parsed->as<derurid::wire::Msg>()->peer, room.peer);

  // Junk from a joiner is dropped; the next good message still arrives.
  room.joiner.send_text("{not json");
  room.joiner.send_text(R"({"t":"admit","peer":"00000000"})");
  room.joiner.send_text(json{{"t", "msg"}, {"data", 7}}.dump());
  EXPECT_EQ(next_json(room.host)["data"], 7);

  // The host's message for the peer arrives with the data, without the host's envelope.
  room.host.send_text(json{{"t", "msg"}, {"peer", room.peer}, {"data", {{"k", "welcome"}}}}.dump());
  json to_joiner = next_json(room.joiner);
  EXPECT_EQ(to_joiner, (json{{"t", "msg"}, {"data", {{"k", "welcome"}}}}));
  // Peer ids in upper case address the same socket.
  std::string upper = room.peer;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  room.host.send_text(json{{"t", "msg"}, {"peer", upper}, {"data", 2}}.dump());
  EXPECT_EQ(next_json(room.joiner)["data"], 2);

  // Keep-alive texts are answered by the service itself, on both sockets.
  room.host.send_text("ping");
  EXPECT_EQ(room.host.recv_text().data, "pong");
  room.joiner.send_text("ping");
  EXPECT_EQ(room.joiner.recv_text().data, "pong");

  // A second joiner: the host learns of it; its leave is reported too.
  WsClient j2;
  ASSERT_FALSE(j2.connect(svc.port(), join_path(room.id)));
  std::string p2 = next_json(j2)["peer"];
  EXPECT_NE(p2, room.peer);
  EXPECT_EQ(next_json(room.host), (json{{"t", "join"}, {"peer", p2}}));
  j2.close();
  EXPECT_EQ(next_json(room.host), (json{{"t", "leave"}, {"peer", p2}}));
}

TEST(ServiceConformance, RelayFramesCarryThePeerIdAndNeedAdmission) {
  ServiceProcess svc;
  Room room;
  room.open(svc);
  std::string pid = raw_peer(room.peer);

  // Before the host admits the joiner, its binaries go nowhere.
  room.joiner.send_binary("early");
  room.joiner.send_text(json{{"t", "msg"}, {"data", "marker"}}.dump());
  WsMessage m = room.host.recv();
  EXPECT_EQ(m.kind, WsMessage::Text) << "a binary reached the host before admission";

  room.host.send_text(json{{"t", "admit"}, {"peer", room.peer}}.dump());
  room.host.send_text("ping");  // the admit is handled once its pong is back
  EXPECT_EQ(room.host.recv_text().data, "pong");

  std::string batch("\x00\x03" "abc", 5);
  room.joiner.send_binary(batch);
  m = room.host.recv();
  ASSERT_EQ(m.kind, WsMessage::Binary);
  EXPECT_EQ(m.data, pid + batch);

  room.host.send_binary(pid + std::string("\x00\x02" "xy", 4));
  m = room.joiner.recv();
  ASSERT_EQ(m.kind, WsMessage::Binary);
  EXPECT_EQ(m.data, std::string("\x00\x02" "xy", 4));

  // Short frames and frames for unknown peers are dropped; nothing else happens.
  room.host.send_binary("ab");
  room.host.send_binary(std::string("\x01\x02\x03\x04zz", 6));
  room.host.send_binary(pid);  // an empty batch still reaches the peer
  m = room.joiner.recv();
  ASSERT_EQ(m.kind, WsMessage::Binary);
  EXPECT_EQ(m.data, "");
}

TEST(ServiceConformance, KickDeliversPendingTextsBeforeThe4003Close) {
  ServiceProcess svc;
  Room room;
  room.open(svc);
  room.host.send_text(json{{"t", "msg"}, {"peer", room.peer}, {"data", {{"k", "reject"}}}}.dump());
  room.host.send_text(json{{"t", "kick"}, {"peer", room.peer}}.dump());
  json reject = next_json(room.joiner);
  EXPECT_EQ(reject["data"]["k"], "reject");
  WsMessage close = room.joiner.recv();
  EXPECT_EQ(close.kind, WsMessage::Closed);
  EXPECT_EQ(close.close_code, 4003);
  EXPECT_EQ(next_json(room.host), (json{{"t", "leave"}, {"peer", room.peer}}));
}

TEST(ServiceConformance, HostGoingAwayClosesJoinersWith4000) {
  ServiceProcess svc;
  Room room;
  room.open(svc);
  room.host.drop();
  WsMessage m = room.joiner.recv();
  EXPECT_EQ(m.kind, WsMessage::Closed);
  EXPECT_EQ(m.close_code, 4000);
  // The room is gone with its host.
  WsClient late;
  auto r = late.connect(svc.port(), join_path(room.id));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
}

TEST(ServiceConformance, SilentSocketsAreEvictedAndPingsKeepThemAlive) {
  ServiceProcess svc({"--idle-timeout", "1"});
  Room room;
  // The joiner's last word is part of the room's opening: its second of silence counts from there,
  // which a loaded machine can put well before the opening returns.
  const auto beforeOpening = std::chrono::steady_clock::now();
  room.open(svc);
  auto start = std::chrono::steady_clock::now();
  // The host keeps pinging; the joiner says nothing and is evicted with 4002.
  WsMessage j;
  while (std::chrono::steady_clock::now() - start < 4s) {
    room.host.send_text("ping");
    // The pong, and the joiner's "leave" when the eviction comes at the same time, in either order.
    for (;;) {
      WsMessage t = room.host.recv_text();
      ASSERT_EQ(t.kind, WsMessage::Text);
      if (t.data == "pong") break;
      EXPECT_EQ(json::parse(t.data, nullptr, false), (json{{"t", "leave"}, {"peer", room.peer}})) << t.data;
    }
    j = room.joiner.recv(200ms);
    if (j.kind == WsMessage::Closed) break;
  }
  EXPECT_EQ(j.kind, WsMessage::Closed);
  EXPECT_EQ(j.close_code, 4002);
  EXPECT_GE(std::chrono::steady_clock::now() - beforeOpening, 1s);
  // The host, which pinged all along, is still in its room.
  WsClient again;
  EXPECT_FALSE(again.connect(svc.port(), join_path(room.id)));
}

TEST(ServiceConformance, OversizedAndFloodingSocketsAreClosed) {
  ServiceProcess svc({"--max-message", "2048"});
  {
    Room room;
    room.open(svc);
    room.joiner.send_binary(std::string(4096, 'x'));
    // Closed with 1009 (too big), or cut off before the close frame could be read.
    WsMessage m = room.joiner.recv();
    ASSERT_NE(m.kind, WsMessage::Timeout);
    if (m.kind == WsMessage::Closed) EXPECT_EQ(m.close_code, 1009);
    else EXPECT_EQ(m.kind, WsMessage::Failed);
    EXPECT_EQ(next_json(room.host), (json{{"t", "leave"}, {"peer", room.peer}}));
  }
  {
    Room room;
    room.open(svc);
    // A joiner the host never admitted may not keep talking.
    WsMessage m;
    for (int i = 0; i < 40 && m.kind != WsMessage::Closed; ++i) {
      room.joiner.send_text(json{{"t", "msg"}, {"data", i}}.dump());
      m = room.joiner.recv(20ms);
    }
    if (m.kind != WsMessage::Closed) m = room.joiner.recv();
    EXPECT_EQ(m.kind, WsMessage::Closed);
    EXPECT_EQ(m.close_code, 4002);
  }
}

TEST(ServiceConformance, PathPrefixIsHonoured) {
  ServiceProcess svc({"--prefix", "/base/"});
  Identity host = Identity::generate();
  WsClient h, bare;
  ASSERT_FALSE(h.connect(svc.port(), host_path(host, "/base"), host.host_auth(now_s())));
  auto r = bare.connect(svc.port(), join_path(host));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
  EXPECT_EQ(parse(r->body)["error"], "not_found");
  WsClient j;
  EXPECT_FALSE(j.connect(svc.port(), join_path(host, "/base") + "?x=1"));
}

TEST(ServiceConformance, ServesSecureSocketsWithTheGivenCertificate) {
  char dir_template[] = "/tmp/vz-service-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string dir = dir_template, cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost"
                    " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ServiceProcess svc({"--cert", cert, "--key", key});
  EXPECT_EQ(svc.base_url().rfind("https://", 0), 0u);

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(io, ctx);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), svc.port()});
  beast::get_lowest_layer(ws).expires_after(5s);
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  Identity host = Identity::generate();
  beast::websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "localhost", join_path(host), ec);
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(parse(res.body())["error"], "host_offline");
  std::filesystem::remove_all(dir);
}

TEST(ServiceConformance, PlainSocketsOnlyOnLoopback) {
  ServiceProcess svc({"--listen", "0.0.0.0:0"}, /*expect_ready=*/false);
  EXPECT_EQ(svc.wait_exit(), 2);
  EXPECT_NE(svc.log().find("--cert"), std::string::npos);
}

}  // namespace
