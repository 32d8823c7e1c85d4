// Sessions over real QUIC on loopback: control messages, datagrams, video, path events and
// every close reason.
#include <gtest/gtest.h>

#include <set>

#include "link/src/session.h"
#include "tests/link/quic_pair.h"
#include "tests/support/Wait.h"

using namespace derurid;
using namespace std::chrono_literals;
using test::run;
using session::SessionEvent;

namespace {

using Kind = SessionEvent::Kind;

// A host session (sends video) and a client session (receives it) on one connection.
struct Sessions {
  test::Pair p;
  quic::Connection hc, cc;
  session::Session host, client;
  rt::Receiver<SessionEvent> host_ev, client_ev;
  std::pair<rt::WatchSender<PathKind>, rt::WatchReceiver<PathKind>> host_path = rt::watch(PathKind::Relay);
  std::shared_ptr<rt::OnceText> client_override = std::make_shared<rt::OnceText>();
  // Shared with the close action, which may run after the fixture is gone.
  std::shared_ptr<std::atomic<int>> host_on_close = std::make_shared<std::atomic<int>>(0);
  quic::SendStream raw_ctl_tx;  // the client's control stream when no client session runs

  explicit Sessions(session::VideoBudget budget = {}, bool start_client = true) {
    auto [h, c] = p.connect(p.client_id.id(), p.host_id.id());
    hc = h;
    cc = c;
    EXPECT_EQ(run(cc.established()), std::nullopt);
    auto ctl = run(session::open_control_stream(cc));
    auto hctl = run(session::accept_control_stream(hc));
    EXPECT_TRUE(ctl && hctl);
    host = session::Session::start({hc, hctl->first, hctl->second, {p.client_id.id().to_hex(), "client"},
                                    host_path.second, nullptr, std::make_shared<rt::OnceText>(),
                                    [n = host_on_close] { ++*n; }, budget});
    host_ev = std::move(*host.take_events());
    if (start_client) {
      client = session::Session::start({cc, ctl->first, ctl->second, {p.host_id.id().to_hex(), "host"},
                                        rt::watch(PathKind::Relay).second, nullptr, client_override, nullptr,
                                        std::nullopt});
      client_ev = std::move(*client.take_events());
      EXPECT_EQ(next(client_ev).kind, Kind::Path);
    } else {
      raw_ctl_tx = ctl->first;
    }
    EXPECT_EQ(next(host_ev).kind, Kind::Path);
  }

  static SessionEvent next(rt::Receiver<SessionEvent>& rx) {
    auto e = run(rt::timeout(10s, rx.recv()));
    if (!e || !*e) throw std::runtime_error("no event");
    return std::move(**e);
  }
  // The next event that is not a datagram or path event.
  static SessionEvent next_of(rt::Receiver<SessionEvent>& rx, Kind kind) {
    for (;;) {
      auto e = next(rx);
      if (e.kind == kind || e.kind == Kind::Closed) return e;
    }
  }
};

Bytes frame_header(std::uint64_t seq, std::uint64_t prev, bool key) {
  Bytes h;
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(prev >> (8 * i)));
  h.push_back(key ? 1 : 0);
  return h;
}

// Writes one video stream by hand, as a sender with its own numbering would.
void raw_frame(quic::Connection& conn, std::uint64_t seq, std::uint64_t prev, bool key, std::uint8_t tag) {
  auto s = run(conn.open_uni()).value();
  ASSERT_EQ(run(s.write({frame_header(seq, prev, key), Bytes{tag}})), std::nullopt);
  ASSERT_EQ(s.finish(), std::nullopt);
}

}  // namespace

TEST(Session, ControlMessagesAtAndOverTheLimit) {
  Sessions s;
  Bytes max(session::kMaxControl, 0x5A);
  max.front() = 1;
  max.back() = 2;
  ASSERT_TRUE(run(s.client.send_control(max)).ok());
  ASSERT_TRUE(run(s.client.send_control({})).ok());
  auto e = s.next(s.host_ev);
  ASSERT_EQ(e.kind, Kind::Control);
  EXPECT_EQ(e.data, max);
  e = s.next(s.host_ev);
  ASSERT_EQ(e.kind, Kind::Control);
  EXPECT_TRUE(e.data.empty());

  auto over = run(s.client.send_control(Bytes(session::kMaxControl + 1)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), Error::invalid("a control message is at most 1048576 bytes"));

  // Concurrent senders never interleave: every message arrives whole, in lock order.
  std::vector<std::future<Result<void>>> sends;
  for (int i = 0; i < 8; ++i)
    sends.push_back(boost::asio::co_spawn(rt::make_strand(), s.host.send_control(Bytes(100'000, static_cast<std::uint8_t>(i))),
                                          boost::asio::use_future));
  for (auto& f : sends) EXPECT_TRUE(f.get().ok());
  std::set<int> seen;
  for (int i = 0; i < 8; ++i) {
    e = s.next(s.client_ev);
    ASSERT_EQ(e.kind, Kind::Control);
    ASSERT_EQ(e.data.size(), 100'000u);
    EXPECT_EQ(std::count(e.data.begin(), e.data.end(), e.data[0]), 100'000);
    seen.insert(e.data[0]);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// A peer that never reads its control stream: the sender's queue stops at its limit and
// refuses what comes after it at once, instead of holding it all in memory.
TEST(Session, ControlMessagesToAPeerThatDoesNotReadMeetTheQueueLimit) {
  Sessions s({}, /*start_client=*/false);
  struct Outcomes {
    std::mutex mu;
    std::vector<std::string> refused;
    int done = 0;
  };
  auto o = std::make_shared<Outcomes>();
  constexpr int kMessages = 40;  // 40 MiB against a 16 MiB queue
  for (int i = 0; i < kMessages; ++i)
    s.host.queue_control(Bytes(session::kMaxControl, 0x11), [o](Result<void> r) {
      std::lock_guard lk(o->mu);
      ++o->done;
      if (!r.ok()) o->refused.push_back(r.error().description());
    });
  {
    std::lock_guard lk(o->mu);
    // What the transport took (its stream window) and the queue's 16 MiB wait; the rest is refused.
    EXPECT_GE(o->refused.size(), static_cast<std::size_t>(kMessages - 18));
    EXPECT_LT(o->refused.size(), static_cast<std::size_t>(kMessages - 14));
    ASSERT_FALSE(o->refused.empty());
    EXPECT_EQ(o->refused.front().rfind("invalid: the control queue is full (", 0), 0u) << o->refused.front();
  }
  // The messages that waited complete when the session ends.
  s.host.close();
  vztest::waitUntil([&] {
    std::lock_guard lk(o->mu);
    return o->done == kMessages;
  });
  std::lock_guard lk(o->mu);
  EXPECT_EQ(o->done, kMessages);
}

TEST(Session, PeerAnnouncingAnOversizedMessageStopsOnlyTheControlStream) {
  Sessions s({}, /*start_client=*/false);
  ASSERT_EQ(run(s.raw_ctl_tx.write({Bytes{0, 0, 0, 1, 0xAB}})), std::nullopt);
  EXPECT_EQ(s.next(s.host_ev).data, Bytes{0xAB});
  // 1,048,577 announced: the host stops its receive half with code 1.
  ASSERT_EQ(run(s.raw_ctl_tx.write({Bytes{0x00, 0x10, 0x00, 0x01}})), std::nullopt);
  std::optional<quic::StreamError> err;
  vztest::waitUntil([&] { return (err = run(s.raw_ctl_tx.write({Bytes(100, 0)}))).has_value(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, quic::StreamError::Kind::Stopped);
  // The connection and the other channels go on.
  s.cc.send_datagram(Bytes(10, 1));
  EXPECT_EQ(s.next_of(s.host_ev, Kind::Datagram).data, Bytes(10, 1));
  EXPECT_FALSE(s.hc.end());
}

TEST(Session, DatagramsUpToTheLimitAndEmpty) {
  Sessions s;
  s.client.send_datagram(Bytes(1100, 7));
  s.client.send_datagram(Bytes(1101, 8));  // dropped by the sender
  s.client.send_datagram(Bytes{});         // a DATAGRAM frame may be empty
  s.client.send_datagram(Bytes(3, 9));
  EXPECT_EQ(s.next(s.host_ev).data, Bytes(1100, 7));
  EXPECT_EQ(s.next(s.host_ev).data, Bytes{});
  EXPECT_EQ(s.next(s.host_ev).data, Bytes(3, 9));
}

TEST(Session, PathEventsOnlyOnChange) {
  Sessions s;
  s.host_path.first.send(PathKind::Relay);  // the value at start: no event
  s.host_path.first.send(PathKind::DirectLocal);
  auto e = s.next(s.host_ev);
  EXPECT_EQ(e.path, PathKind::DirectLocal);
  s.host_path.first.send(PathKind::DirectLocal);
  std::this_thread::sleep_for(20ms);
  s.host_path.first.send(PathKind::Loopback);
  e = s.next(s.host_ev);
  EXPECT_EQ(e.path, PathKind::Loopback);
  EXPECT_EQ(s.host.stats().path, PathKind::Loopback);
  EXPECT_GT(s.host.stats().bytes_sent, 0u);
  EXPECT_FALSE(s.host.take_events());
}

TEST(Session, VideoFramesInOrderWithKeyframeRule) {
  Sessions s;
  EXPECT_EQ(s.host.send_video_frame(Bytes(10, 1), false), session::VideoSend::Dropped);  // sequence 0
  EXPECT_EQ(s.host.send_video_frame(Bytes(200'000, 2), true), session::VideoSend::Sent);
  for (int i = 3; i < 10; ++i)
    EXPECT_EQ(s.host.send_video_frame(Bytes(50'000, static_cast<std::uint8_t>(i)), false), session::VideoSend::Sent);
  auto e = s.next_of(s.client_ev, Kind::Video);
  EXPECT_TRUE(e.keyframe);
  EXPECT_EQ(e.data, Bytes(200'000, 2));
  for (int i = 3; i < 10; ++i) {
    e = s.next_of(s.client_ev, Kind::Video);
    EXPECT_FALSE(e.keyframe);
    EXPECT_EQ(e.data[0], i);
  }
  // A client never sends video.
  EXPECT_EQ(s.client.send_video_frame(Bytes(1), true), session::VideoSend::Dropped);
}

TEST(Session, VideoBudgetRefusesAndRecoversWithAKeyframe) {
  Sessions s;
  // A single keyframe larger than the byte budget goes when nothing is in flight.
  EXPECT_EQ(s.host.send_video_frame(Bytes(5'000'000, 1), true), session::VideoSend::Sent);
  EXPECT_EQ(s.next_of(s.client_ev, Kind::Video).data.size(), 5'000'000u);

  // While the client hears nothing, nothing is acknowledged: the 31st frame in flight is refused.
  // The big frame itself counts until its last acknowledgement reaches the host, which the
  // client may delay a little after it has read the frame.
  s.p.cs->set_dropping(true);
  const bool first =
      vztest::waitUntil([&] { return s.host.send_video_frame(Bytes(100, 0), true) == session::VideoSend::Sent; });
  ASSERT_TRUE(first);
  for (int i = 1; i < 30; ++i)
    EXPECT_EQ(s.host.send_video_frame(Bytes(100, static_cast<std::uint8_t>(i)), false), session::VideoSend::Sent) << i;
  EXPECT_EQ(s.host.send_video_frame(Bytes(100, 99), false), session::VideoSend::Dropped);
  EXPECT_EQ(s.host.send_video_frame(Bytes(100, 99), false), session::VideoSend::Dropped);  // wants a keyframe now
  EXPECT_EQ(s.host.send_video_frame(Bytes(100, 99), true), session::VideoSend::Dropped);   // still over budget

  // The path recovers; once the budget is back a keyframe goes, and the receiver takes it
  // across the gap because it is a keyframe.
  s.p.cs->set_dropping(false);
  int i = 0;
  const bool sent = vztest::waitUntil(
      [&] { return s.host.send_video_frame(Bytes(100, 77), i++ % 2 == 0) == session::VideoSend::Sent; });
  ASSERT_TRUE(sent);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(s.next_of(s.client_ev, Kind::Video).data[0], i);
  auto e = s.next_of(s.client_ev, Kind::Video);
  EXPECT_EQ(e.data[0], 77);
  EXPECT_TRUE(e.keyframe);
}

TEST(Session, ReceiverReordersAndRestartsAtAKeyframeAfterALoss) {
  Sessions s;
  constexpr std::uint64_t kNone = UINT64_MAX;
  raw_frame(s.hc, 0, kNone, true, 0);
  EXPECT_EQ(s.next_of(s.client_ev, Kind::Video).data, Bytes{0});
  raw_frame(s.hc, 3, 2, false, 3);
  raw_frame(s.hc, 2, 1, false, 2);
  raw_frame(s.hc, 1, 0, false, 1);
  for (std::uint8_t want : {1, 2, 3}) EXPECT_EQ(s.next_of(s.client_ev, Kind::Video).data, Bytes{want});

  // Frame 4 is lost; 5..37 wait for it until 33 are waiting; 20 is a keyframe.
  for (std::uint64_t seq = 5; seq <= 37; ++seq) raw_frame(s.hc, seq, seq - 1, seq == 20, static_cast<std::uint8_t>(seq));
  auto e = s.next_of(s.client_ev, Kind::Video);
  EXPECT_EQ(e.data, Bytes{20});
  EXPECT_TRUE(e.keyframe);
  for (std::uint64_t seq = 21; seq <= 37; ++seq) EXPECT_EQ(s.next_of(s.client_ev, Kind::Video).data[0], seq);
}

TEST(Session, CloseReasons) {
  struct Case {
    const char* name;
    std::uint64_t code;
    const char* reason;
  };
  for (auto c : {Case{"normal", 0, "closed_by_peer"}, Case{"error", 1, "error"}, Case{"not paired", 2, "not_paired"},
                 Case{"replaced", 3, "replaced"}, Case{"shutdown", 4, "host_shutdown"}, Case{"unknown", 7, "error"}}) {
    SCOPED_TRACE(c.name);
    Sessions s;
    s.hc.close(c.code, "bye");
    EXPECT_EQ(s.next_of(s.client_ev, Kind::Closed).reason, c.reason);
    EXPECT_EQ(s.next_of(s.host_ev, Kind::Closed).reason, "closed");
    EXPECT_EQ(*s.host_on_close, 1);
    // After the end: control fails with the reason, video is refused, and nothing follows Closed.
    auto r = run(s.client.send_control(Bytes{1}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::closed(c.reason));
    EXPECT_EQ(s.host.send_video_frame(Bytes{1}, true), session::VideoSend::Dropped);
    EXPECT_EQ(run(s.client_ev.recv()), std::nullopt);
  }
}

TEST(Session, LocalCloseAndReasonOverride) {
  {
    Sessions s;
    s.client.close();
    EXPECT_EQ(s.next_of(s.client_ev, Kind::Closed).reason, "closed");
    EXPECT_EQ(s.next_of(s.host_ev, Kind::Closed).reason, "closed_by_peer");
  }
  {
    Sessions s;
    s.client_override->set("timed_out");
    s.client_override->set("ignored");
    s.client.close();
    EXPECT_EQ(s.next_of(s.client_ev, Kind::Closed).reason, "timed_out");
  }
}

TEST(Session, DescribeEveryKindOfEnd) {
  using K = quic::ConnEnd::Kind;
  EXPECT_EQ(session::describe({K::Reset}), "timed_out");
  EXPECT_EQ(session::describe({K::TimedOut}), "timed_out");
  EXPECT_EQ(session::describe({K::LocallyClosed, 3}), "closed");
  EXPECT_EQ(session::describe({K::PeerTransport, 0x12a}), "error");
  EXPECT_EQ(session::describe({K::LocalTransport, 0xa}), "error");
  EXPECT_EQ(session::describe({K::VersionMismatch}), "error");
  EXPECT_EQ(session::describe({K::ApplicationClosed, 4}), "host_shutdown");
}
