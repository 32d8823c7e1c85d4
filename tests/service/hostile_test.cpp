// The service process under clients that attack it: one that floods, one that pings and never
// reads, one whose last data comes with its end, thousands of handshakes that never finish,
// and frames that break RFC 6455. No such client may stall, exhaust or fool the service, and
// the other rooms carry on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/Frames.h"
#include "tests/service/RawClient.h"
#include "tests/service/RawRoom.h"
#include "tests/service/ServiceProcess.h"
#include "tests/service/WsClient.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vztest::code_of;
using vztest::RawClient;
using vztest::RawRoom;
using vztest::ServiceProcess;
namespace frames = vzsvc::frames;

// Writes `frame` again and again as the joiner of a room of its own until stopped (or the
// service ends the socket); its host reads what is relayed to it.
class Flooder {
 public:
  Flooder(const ServiceProcess& svc, std::string frame, bool admitted) {
    room_.open(svc, {}, admitted);
    std::string chunk;
    while (chunk.size() < 256 * 1024) chunk += frame;
    const int host = room_.host.native_handle();
    thread_ = std::thread([this, chunk, host] {
      char sink[65536];
      while (!stop_ && room_.joiner.send_raw(chunk))
        while (::recv(host, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    });
    // The service held up for a moment, as a busy one is: the flood's backlog waits in its
    // socket when it goes on.
    ::kill(svc.pid(), SIGSTOP);
    std::this_thread::sleep_for(300ms);
    ::kill(svc.pid(), SIGCONT);
  }
  ~Flooder() {
    stop_ = true;
    ::shutdown(room_.joiner.fd(), SHUT_RDWR);
    thread_.join();
  }

 private:
  RawRoom room_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A host of another room pings the service `n` times; how many pongs came late or not at all.
int late_pongs(const ServiceProcess& svc, int n, std::chrono::milliseconds limit) {
  RawRoom other;
  other.open(svc);
  if (::testing::Test::HasFatalFailure()) return n;
  int late = 0;
  for (int i = 0; i < n; ++i) {
    other.host.send_text("ping");
    auto m = other.host.recv_text(limit);
    if (m.kind != vztest::WsMessage::Text || m.data != "pong") {
      ++late;
      other.host.recv_text(30s);  // let the next ping start afresh
    }
  }
  return late;
}

TEST(ServiceHostile, AFloodingClientDoesNotStallTheOthers) {
  ServiceProcess svc;
  struct Kind {
    const char* what;
    std::string frame;
    bool admitted;
  };
  const Kind kinds[] = {
      {"a joiner the host never admitted, sending empty binaries", RawClient::frame(frames::Binary, ""), false},
      {"an admitted joiner relaying 6-byte batches", RawClient::frame(frames::Binary, "\x00\x04" "abcd"), true},
  };
  for (const auto& k : kinds) {
    Flooder flood(svc, k.frame, k.admitted);
    // Quiet, a pong comes back within a millisecond; a second is a bound, not a goal.
    EXPECT_EQ(late_pongs(svc, 30, 1s), 0) << k.what;
  }
}

// AddressSanitizer holds freed blocks back (its quarantine, up to 256 MiB) before reusing them, so
// there the service's resident memory grows with the traffic whatever it keeps; the bound is the
// normal build's to check.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeansWhatIsKept = false;
#else
constexpr bool kResidentMemoryMeansWhatIsKept = true;
#endif

TEST(ServiceHostile, PingsFromAClientThatNeverReadsAreBounded) {
  // The room's host says nothing while the pings go: a sanitizer build on a busy machine takes
  // longer than the usual minute's silence that evicts it (and the pinger with its room).
  ServiceProcess svc({"--max-queued", "1048576", "--idle-timeout", "600"});
  RawRoom pinger;
  pinger.open(svc);
  const long before = vztest::resident_kib(svc.pid());
  std::string chunk;
  while (chunk.size() < 1 << 20) chunk += RawClient::frame(frames::Ping, std::string(125, 'p'));
  // 500 MB of pings, none of the pongs read: the service keeps at most the latest pong and
  // stays well under its limits (32 MiB over where it started, for 1 MiB queued per socket).
  long most = before;
  std::size_t sent = 0;
  for (; sent < 500u << 20 && pinger.joiner.send_raw(chunk); sent += chunk.size()) {
    if (sent / chunk.size() % 16 == 0) most = std::max(most, vztest::resident_kib(svc.pid()));
    if (kResidentMemoryMeansWhatIsKept && most - before > 32 * 1024) break;
  }
  most = std::max(most, vztest::resident_kib(svc.pid()));
  if (kResidentMemoryMeansWhatIsKept) {
    EXPECT_LT(most - before, 32 * 1024) << "KiB grown after " << (sent >> 20) << " MiB of pings";
  }
  EXPECT_GE(sent, 500u << 20) << "the pinger was cut off";
  // The other rooms carry on.
  EXPECT_EQ(late_pongs(svc, 3, 5s), 0);
}

TEST(ServiceHostile, AnEndThatArrivesWithTheLastDataIsSeen) {
  ServiceProcess svc;
  RawRoom room;
  room.open(svc);
  Flooder busy(svc, RawClient::frame(frames::Binary, ""), false);
  for (int i = 0; i < 10; ++i) {
    RawClient j;
    ASSERT_EQ(j.open(svc.port(), "/v1/rooms/" + room.id.id().room() + "/join"), "HTTP/1.1 101 Switching Protocols");
    auto join = json::parse(room.host.recv_text(10s).data);
    ASSERT_EQ(join["t"], "join");
    // Its last frame and its end in one go; it never answers anything again.
    j.send_raw(RawClient::frame(frames::Binary, "last"));
    ::shutdown(j.fd(), SHUT_WR);
    // Without the end seen, "leave" would wait for the idle eviction, a minute away.
    auto leave = room.host.recv_text(10s);
    ASSERT_EQ(leave.kind, vztest::WsMessage::Text) << "trial " << i;
    EXPECT_EQ(json::parse(leave.data), (json{{"t", "leave"}, {"peer", join["peer"]}})) << "trial " << i;
  }
}

TEST(ServiceHostile, StalledHandshakesDoNotLockOutANewHost) {
  ServiceProcess svc;
  // The service gets 300 descriptors; one address opens more connections than that and never
  // says a word.
  rlimit few{300, 300};
  ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 400; ++i) {
    stalled.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(stalled.back()->connect(svc.port()));
  }
  // A new host still gets in, well before the stalled ones would time out at 10 s.
  derurid::identity::Identity id = derurid::identity::Identity::generate();
  vztest::WsClient host;
  auto refused = host.connect(svc.port(), "/v1/rooms/" + id.id().room() + "/host",
                              id.host_auth(derurid::util::now_ms() / 1000), 5s);
  EXPECT_FALSE(refused) << refused->status << " " << refused->body;
  // The oldest were cut to make room.
  EXPECT_TRUE(stalled.front()->ended(1s));
}

TEST(ServiceHostile, ClosesAreAnsweredAndBrokenFramesFailTheConnectionWithTheirCodes) {
  ServiceProcess svc({"--attempt-burst", "1000"});  // a room per case
  struct Case {
    const char* what;
    std::string bytes;
    std::string answer;  // the close frame's payload
  };
  auto f = [](std::uint8_t op, std::string_view p) { return RawClient::frame(op, p); };
  const Case cases[] = {
      {"unmasked", RawClient::frame(frames::Binary, "abc", true, false), code_of(1002)},
      {"continuation without a start", f(frames::Continuation, "abc"), code_of(1002)},
      {"a new message inside a fragmented one",
       RawClient::frame(frames::Binary, "ab", false) + f(frames::Text, "cd"), code_of(1002)},
      {"a close of one byte", f(frames::Close, "\x03"), code_of(1002)},
      {"close code 1005", f(frames::Close, code_of(1005)), code_of(1002)},
      {"close code 1006", f(frames::Close, code_of(1006)), code_of(1002)},
      {"close code 1015", f(frames::Close, code_of(1015)), code_of(1002)},
      {"close code 999", f(frames::Close, code_of(999)), code_of(1002)},
      {"close code 2999", f(frames::Close, code_of(2999)), code_of(1002)},
      {"close code 5000", f(frames::Close, code_of(5000)), code_of(1002)},
      {"a close reason that is not UTF-8", f(frames::Close, code_of(1000) + "\xFF"), code_of(1002)},
      {"a close with 1000 is answered with 1000", f(frames::Close, code_of(1000)), code_of(1000)},
      {"and with 4000, with 4000", f(frames::Close, code_of(4000)), code_of(4000)},
      {"a text that is not UTF-8", f(frames::Text, "{\"t\":\"msg\",\"data\":\"\xC3\x28\"}"), code_of(1007)},
      {"a length in 2 bytes that fits in 7", std::string("\x82\xFE\x00\x05\x00\x00\x00\x00" "abcde", 13),
       code_of(1002)},
      {"a length in 8 bytes that fits in 2",
       std::string("\x82\xFF\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00" "abcde", 19), code_of(1002)},
  };
  for (const auto& c : cases) {
    RawRoom room;
    room.open(svc);
    room.joiner.send_raw(c.bytes);
    auto close = room.joiner.next();
    EXPECT_EQ(close.opcode, frames::Close) << c.what;
    EXPECT_EQ(close.payload, c.answer) << c.what;
    EXPECT_TRUE(room.joiner.ended()) << c.what;
    EXPECT_EQ(json::parse(room.host.recv_text().data)["t"], "leave") << c.what;
  }

  // A client that goes on sending after it broke the protocol still reads the service's close
  // and an orderly end: the service half-closes and drains, it does not reset.
  RawRoom room;
  room.open(svc);
  room.joiner.send_raw(f(frames::Continuation, "x"));
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(room.joiner.send_raw(f(frames::Binary, std::string(4096, 'z')))) << "reset after " << i;
    std::this_thread::sleep_for(5ms);
  }
  auto close = room.joiner.next();
  EXPECT_EQ(close.payload, code_of(1002));
  EXPECT_TRUE(room.joiner.ended());
  EXPECT_FALSE(room.joiner.reset());
}

TEST(ServiceHostile, UpgradesWithAWrongVersionOrKeyAreRefused) {
  ServiceProcess svc;
  derurid::identity::Identity id = derurid::identity::Identity::generate();
  const std::string path = "/v1/rooms/" + id.id().room() + "/join";
  {
    RawClient c;
    std::string head =
        c.open_with(svc.port(), RawClient::request(path, std::string(RawClient::kKey) + "Sec-WebSocket-Version: 8\r\n"));
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 426 Upgrade Required");
    EXPECT_NE(head.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << head;
  }
  for (const char* key : {"c2hvcnQ=", "dGhlIHNhbXBsZSBub25jZQ==dGhl", "not base64 at all!!!!!=="}) {
    RawClient c;
    std::string head = c.open_with(
        svc.port(), RawClient::request(path, "Sec-WebSocket-Key: " + std::string(key) + "\r\n" + RawClient::kVersion));
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 400 Bad Request") << key;
  }
}

}  // namespace
