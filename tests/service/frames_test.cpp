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
#include "tests/service/RawClient.h"
#include "tests/service/RawRoom.h"
#include "tests/service/ServiceProcess.h"
#include "tests/service/WsClient.h"

namespace {

using namespace std::chrono_literals;
using derurid::identity::Identity;
using nlohmann::json;
namespace frames = vzsvc::frames;
using vztest::code_of;
using vztest::RawClient;
using vztest::RawRoom;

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
      // Lengths not in their shortest form.
      {std::string("\x82\xFE\x00\x7D", 4) + mask, frames::HeadResult::Bad},
      {std::string("\x82\xFF\x00\x00\x00\x00\x00\x00\xFF\xFF", 10) + mask, frames::HeadResult::Bad},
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

// Everything the reader makes of `bytes`, one word per step: "T:" or "B:" and a message,
// "P:" a ping, "C:" a close code, "F:" a failure code.
std::string read_all(std::string bytes, std::size_t max_message = 1024) {
  frames::Reader reader(max_message);
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    frames::Event ev;
    const std::size_t used = reader.next(bytes.data() + at, bytes.size() - at, ev);
    if (used == 0) return out + "incomplete";
    at += used;
    switch (ev.kind) {
      case frames::Event::Message:
        out += (ev.opcode == frames::Text ? "T:" : "B:") + std::string(ev.data) + " ";
        break;
      case frames::Event::Ping: out += "P:" + std::string(ev.data) + " "; break;
      case frames::Event::Close: out += "C:" + std::to_string(ev.code) + " "; break;
      case frames::Event::Fail: return out + "F:" + std::to_string(ev.code);
      default: break;
    }
  }
  return out;
}

TEST(ServiceFrames, MessagesAreAssembledAndCheckedAsTheProtocolSays) {
  using vztest::code_of;
  auto f = [](std::uint8_t op, std::string_view p, bool fin = true) { return vztest::RawClient::frame(op, p, fin); };
  struct Case {
    const char* what;
    std::string bytes;
    std::string events;
  };
  const Case cases[] = {
      {"a text", f(frames::Text, "h\xC3\xA9"), "T:h\xC3\xA9 "},
      {"a text that is not UTF-8", f(frames::Text, "a\xC3\x28"), "F:1007"},
      {"a surrogate in a text", f(frames::Text, "\xED\xA0\x80"), "F:1007"},
      {"binaries are not UTF-8 checked", f(frames::Binary, "\xFF"), "B:\xFF "},
      {"a text split inside a character", f(frames::Text, "\xC3", false) + f(frames::Continuation, "\xA9"),
       "T:\xC3\xA9 "},
      {"a ping between fragments", f(frames::Binary, "a", false) + f(frames::Ping, "hi") + f(frames::Continuation, "b"),
       "P:hi B:ab "},
      {"a close without a code", f(frames::Close, ""), "C:0 "},
      {"a close of 1 byte", f(frames::Close, "\x03"), "F:1002"},
      {"close 1000 with a reason", f(frames::Close, code_of(1000) + "bye"), "C:1000 "},
      {"close 1000 with a reason that is not UTF-8", f(frames::Close, code_of(1000) + "\xC0\xAF"), "F:1002"},
      {"a continuation without a start", f(frames::Continuation, "x"), "F:1002"},
      {"a message inside a message", f(frames::Binary, "x", false) + f(frames::Binary, "y"), "F:1002"},
      {"a message over the limit", f(frames::Binary, std::string(1025, 'x')), "F:1009"},
      {"fragments over the limit", f(frames::Binary, std::string(1000, 'x'), false) +
                                       f(frames::Continuation, std::string(25, 'x')), "F:1009"},
      {"nothing is read after a failure", f(frames::Continuation, "x") + f(frames::Ping, ""), "F:1002"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.bytes), c.events) << c.what;

  // Codes a peer may send come back; the others fail the connection.
  for (int code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4000, 4999})
    EXPECT_EQ(read_all(f(frames::Close, code_of(static_cast<std::uint16_t>(code)))), "C:" + std::to_string(code) + " ");
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535})
    EXPECT_EQ(read_all(f(frames::Close, code_of(static_cast<std::uint16_t>(code)))), "F:1002") << code;

  // Keys: 16 bytes in base64, nothing else.
  EXPECT_TRUE(frames::good_key("dGhlIHNhbXBsZSBub25jZQ=="));
  for (const char* bad : {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZR==", "dGhlIHNhbXBsZSBub25j*Q==",
                          "dGhlIHNhbXBsZSBub25jZSE=", "dGhlIHNhbXBsZSBub25jZQ==dGhl"})
    EXPECT_FALSE(frames::good_key(bad)) << bad;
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
