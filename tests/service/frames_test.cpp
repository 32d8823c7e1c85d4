// The service's own web-socket framing: the frame codec, and the service process driven by a
// raw socket that writes frames byte by byte as it likes (pipelined, split, fragmented,
// malformed), and a host that stops reading.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "link/src/identity.h"
#include "link/src/util.h"
#include "service/Frames.h"
#include "tests/service/ServiceProcess.h"
#include "tests/service/WsClient.h"

namespace {

using namespace std::chrono_literals;
using derurid::identity::Identity;
using nlohmann::json;
namespace frames = vzsvc::frames;

TEST(ServiceFrames, HeadsAreReadOrRefused) {
  struct Case {
    std::string bytes;
    frames::HeadResult result;
    std::uint8_t opcode = 0;
    std::uint64_t length = 0;
    std::size_t size = 0;
  };
  const std::string mask("\x01\x02\x03\x04", 4);
  const Case cases[] = {
      {std::string("\x82\x85", 2) + mask, frames::HeadResult::Ok, frames::Binary, 5, 6},
      {std::string("\x81\xFE\x0E\x1E", 4) + mask, frames::HeadResult::Ok, frames::Text, 3614, 8},
      {std::string("\x02\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10) + mask, frames::HeadResult::Ok,
       frames::Binary, 65536, 14},
      {std::string("\x89\x80", 2) + mask, frames::HeadResult::Ok, frames::Ping, 0, 6},
      {std::string("\x82", 1), frames::HeadResult::Incomplete},
      {std::string("\x82\xFE\x0E", 3), frames::HeadResult::Incomplete},
      {std::string("\x82\xFF\x00\x00\x00\x00\x00", 7), frames::HeadResult::Incomplete},
      {std::string("\x82\x85\x01\x02\x03", 5), frames::HeadResult::Incomplete},
      {std::string("\x82\x05", 2) + mask, frames::HeadResult::Bad},                   // not masked
      {std::string("\xC2\x85", 2) + mask, frames::HeadResult::Bad},                   // reserved bit
      {std::string("\x83\x85", 2) + mask, frames::HeadResult::Bad},                   // unknown opcode
      {std::string("\x09\x80", 2) + mask, frames::HeadResult::Bad},                   // fragmented ping
      {std::string("\x88\xFE\x00\x7E", 4) + mask, frames::HeadResult::Bad},           // long close
      {std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x00", 10) + mask, frames::HeadResult::Bad},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    frames::Head h;
    EXPECT_EQ(frames::read_head(c.bytes, h), c.result) << "case " << i;
    if (c.result != frames::HeadResult::Ok) continue;
    EXPECT_EQ(h.opcode, c.opcode);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.mask, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  }
}

TEST(ServiceFrames, WritesHeadsUnmasksAndAnswersKeys) {
  char head[frames::kMaxHead];
  for (auto [length, size] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}}) {
    ASSERT_EQ(frames::write_head(head, frames::Binary, length), size);
    // What the service writes reads back as the same frame once a mask is put in.
    std::string masked(head, size);
    masked[1] = static_cast<char>(masked[1] | 0x80);
    masked.append(4, '\0');
    frames::Head h;
    ASSERT_EQ(frames::read_head(masked, h), frames::HeadResult::Ok);
    EXPECT_TRUE(h.fin);
    EXPECT_EQ(h.length, length);
  }

  // Every length around the 8-byte steps, against the byte-wise definition.
  const std::array<std::uint8_t, 4> mask{0xA1, 0x00, 0x5C, 0xFF};
  for (std::size_t n = 0; n < 20; ++n) {
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 7));
    std::string want = data;
    for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<char>(want[i] ^ mask[i % 4]);
    frames::unmask(data.data(), data.size(), mask);
    EXPECT_EQ(data, want) << n;
  }

  EXPECT_EQ(frames::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A client socket that writes whatever bytes it is given and reads the service's frames.
class RawClient {
 public:
  struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;
    bool ok = false;  // false: nothing complete before the time limit, or the socket ended
  };

  // Connects and sends the upgrade request for `path` followed by `extra` in one write; returns
  // the status line of the answer.
  std::string open(std::uint16_t port, const std::string& path, const std::string& extra = {},
                   const std::string& auth = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    send_raw(req + "\r\n" + extra);
    while (in_.find("\r\n\r\n") == std::string::npos)
      if (!fill(5s)) return "no answer";
    const auto end = in_.find("\r\n\r\n");
    std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    return head.substr(0, head.find("\r\n"));
  }

  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A client frame, masked with a key that changes every byte.
  static std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true) {
    std::string out(frames::kMaxHead, '\0');
    out.resize(frames::write_head(out.data(), opcode, payload.size()));
    if (!fin) out[0] = static_cast<char>(out[0] & 0x7F);
    if (!masked) return out + std::string(payload);
    out[1] = static_cast<char>(out[1] | 0x80);
    const char key[4] = {'\x5A', '\x13', '\xC4', '\x7E'};
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
  }

  void send_raw(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t k = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (k <= 0) return;
      at += static_cast<std::size_t>(k);
    }
  }

  Frame next(std::chrono::milliseconds limit = 5s) {
    for (;;) {
      if (in_.size() >= 2) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(in_.data());
        std::size_t len = b[1] & 0x7F, head = 2;
        if (len == 126 && in_.size() >= 4) len = (std::size_t(b[2]) << 8) | b[3], head = 4;
        if (len < 126 && in_.size() >= head + len) {
          Frame f{static_cast<std::uint8_t>(b[0] & 0x0F), in_.substr(head, len), true};
          in_.erase(0, head + len);
          return f;
        }
      }
      if (!fill(limit)) return {};
    }
  }

  // Whether the service ended the TCP connection (after what is still to read).
  bool ended(std::chrono::milliseconds limit = 5s) {
    while (fill(limit)) {
    }
    return eof_;
  }

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[65536];
    const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(k));
    return true;
  }

  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

std::string code_of(std::uint16_t code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

// A host in its room through WsClient, and a raw joiner the host has admitted.
struct RawRoom {
  Identity id = Identity::generate();
  vztest::WsClient host;
  RawClient joiner;
  std::string peer, peer_bytes;
  std::string status;

  // `extra` goes out with the joiner's upgrade request.
  void open(const vztest::ServiceProcess& svc, const std::string& extra = {}) {
    const std::string room = "/v1/rooms/" + id.id().room();
    ASSERT_FALSE(host.connect(svc.port(), room + "/host", id.host_auth(derurid::util::now_ms() / 1000)));
    status = joiner.open(svc.port(), room + "/join", extra);
    ASSERT_EQ(status, "HTTP/1.1 101 Switching Protocols");
    auto joined = joiner.next();
    ASSERT_TRUE(joined.ok);
    peer = json::parse(joined.payload)["peer"];
    auto b = derurid::util::unhex_n<4>(peer);
    peer_bytes.assign(reinterpret_cast<const char*>(b->data()), 4);
    ASSERT_EQ(json::parse(host.recv_text().data)["t"], "join");
    host.send_text(json{{"t", "admit"}, {"peer", peer}}.dump());
    host.send_text("ping");
    ASSERT_EQ(host.recv_text().data, "pong");
  }
};

TEST(ServiceFrames, PipelinedSplitAndFragmentedMessagesArriveWhole) {
  vztest::ServiceProcess svc;
  RawRoom room;
  // A ping right behind the upgrade request, before the service has answered it.
  room.open(svc, RawClient::frame(frames::Text, "ping"));
  auto pong = room.joiner.next();
  EXPECT_EQ(pong.opcode, frames::Text);
  EXPECT_EQ(pong.payload, "pong");

  // Three batches in one write, then one written a byte at a time.
  const std::string a(3606, 'a'), b(10, 'b'), c(1200, 'c'), d(300, 'd');
  room.joiner.send_raw(RawClient::frame(frames::Binary, a) + RawClient::frame(frames::Binary, b) +
                       RawClient::frame(frames::Binary, c));
  const std::string slow = RawClient::frame(frames::Binary, d);
  for (char ch : slow) room.joiner.send_raw(std::string(1, ch));
  for (const auto* want : {&a, &b, &c, &d}) {
    auto m = room.host.recv();
    ASSERT_EQ(m.kind, vztest::WsMessage::Binary);
    EXPECT_EQ(m.data, room.peer_bytes + *want);
  }

  // A message in three fragments with a ping between them: the ping is answered at once
  // and the message goes on as one.
  room.joiner.send_raw(RawClient::frame(frames::Binary, "12", false) + RawClient::frame(frames::Continuation, "34", false) +
                       RawClient::frame(frames::Ping, "hi") + RawClient::frame(frames::Continuation, "56"));
  auto p = room.joiner.next();
  EXPECT_EQ(p.opcode, frames::Pong);
  EXPECT_EQ(p.payload, "hi");
  auto m = room.host.recv();
  ASSERT_EQ(m.kind, vztest::WsMessage::Binary);
  EXPECT_EQ(m.data, room.peer_bytes + "123456");

  // The host's batch reaches the joiner without the peer id.
  room.host.send_binary(room.peer_bytes + "xyz");
  auto back = room.joiner.next();
  EXPECT_EQ(back.opcode, frames::Binary);
  EXPECT_EQ(back.payload, "xyz");
}

TEST(ServiceFrames, ClosesAreAnsweredAndBrokenFramesEndTheSocket) {
  vztest::ServiceProcess svc;
  {
    // The joiner closes: its code comes back, the connection ends and the host hears of it.
    RawRoom room;
    room.open(svc);
    room.joiner.send_raw(RawClient::frame(frames::Close, code_of(1000)));
    auto c = room.joiner.next();
    EXPECT_EQ(c.opcode, frames::Close);
    EXPECT_EQ(c.payload, code_of(1000));
    EXPECT_TRUE(room.joiner.ended());
    EXPECT_EQ(json::parse(room.host.recv_text().data)["t"], "leave");
  }
  struct Broken {
    const char* what;
    std::string bytes;
  };
  const Broken broken[] = {
      {"unmasked", RawClient::frame(frames::Binary, "abc", true, false)},
      {"continuation without a start", RawClient::frame(frames::Continuation, "abc")},
      {"a new message inside a fragmented one",
       RawClient::frame(frames::Binary, "ab", false) + RawClient::frame(frames::Text, "cd")},
  };
  for (const auto& b : broken) {
    RawRoom room;
    room.open(svc);
    room.joiner.send_raw(b.bytes);
    auto c = room.joiner.next();
    EXPECT_EQ(c.opcode, frames::Close) << b.what;
    EXPECT_EQ(c.payload, code_of(1002)) << b.what;
    EXPECT_TRUE(room.joiner.ended()) << b.what;
    EXPECT_EQ(json::parse(room.host.recv_text().data)["t"], "leave") << b.what;
  }
}

TEST(ServiceFrames, AHostThatStopsReadingLosesRelayFramesAndIsEvictedOnText) {
  vztest::ServiceProcess svc({"--max-queued", "65536"});
  RawRoom room;
  room.open(svc);
  // The host reads nothing: once the kernel's buffers and the queue are full, batches are
  // dropped, and neither the host nor the joiner is held up or closed for it.
  std::string flood;
  for (int i = 0; i < 16000; ++i) flood += RawClient::frame(frames::Binary, std::string(1000, 'q'));
  room.joiner.send_raw(flood + RawClient::frame(frames::Text, "ping"));
  auto pong = room.joiner.next(10s);
  EXPECT_EQ(pong.payload, "pong");
  EXPECT_EQ(svc.log().find("not reading"), std::string::npos) << "a relay frame evicted the host";
  // A text finds no room in the queue: the host is evicted, its room goes, and the joiner is
  // closed with 4000 once the host's close has had its time.
  room.joiner.send_raw(RawClient::frame(frames::Text, json{{"t", "msg"}, {"data", std::string(2000, 'x')}}.dump()));
  auto c = room.joiner.next(10s);
  EXPECT_EQ(c.opcode, frames::Close);
  EXPECT_EQ(c.payload, code_of(4000));
  EXPECT_NE(svc.log().find("not reading"), std::string::npos);
}

}  // namespace
