// Two hosts on one LAN in network namespaces: a session starts on the relay, moves to the
// direct path, falls back to the relay when nftables cuts the LAN and comes back when it
// is restored, without losing or reordering a byte of the control stream on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/link/lan_pair.h"
#include "tests/support/Wait.h"

using namespace derurid;
using namespace std::chrono_literals;
using test::run;
using Kind = session::SessionEvent::Kind;

TEST(DirectPath, RelayThenDirectThenRelayAfterACutThenDirectAgain) {
  test::LanPair p;
  if (auto why = p.setup(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(p.start(2s));

  // Control messages flow from the client all along, one every 10 ms; the host collects them.
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; sending; ++i) {
      Bytes msg(1 + i % 900, static_cast<std::uint8_t>(i));
      msg[0] = static_cast<std::uint8_t>(i >> 8);
      if (!run(p.client.send_control(std::move(msg))).ok()) break;
      sent = i + 1;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<Bytes> got;
  std::mutex got_mu;
  std::atomic<bool> collecting{true};
  std::thread collector([&] {
    while (collecting) {
      auto e = run(rt::timeout(200ms, p.hev.recv()));
      if (!e || !*e) continue;
      if ((*e)->kind == Kind::Control) {
        std::lock_guard lk(got_mu);
        got.push_back(std::move((*e)->data));
      }
    }
  });

  // Stops both helpers on every way out of the test.
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop_helpers{[&] {
    sending = false;
    collecting = false;
    if (sender.joinable()) sender.join();
    if (collector.joinable()) collector.join();
  }};

  // Messages sent from now on reach the host: the path in use carries the stream. A count, not
  // a rate, so that a slow machine only takes longer.
  const auto carries = [&] {
    const int from = sent.load();
    return vztest::waitUntil([&] {
      std::lock_guard lk(got_mu);
      return static_cast<int>(got.size()) >= from + 20;
    }, 60s);
  };
  ASSERT_TRUE(carries()) << "nothing arrived at the start";

  EXPECT_TRUE(test::LanPair::reach(p.cev, PathKind::DirectLocal, 10s));
  ASSERT_TRUE(p.croute->direct());
  EXPECT_EQ(p.croute->direct()->address(), boost::asio::ip::make_address("10.69.0.1"));
  // On the direct path the relay carries nothing more.
  EXPECT_TRUE(vztest::waitUntil([&] { return bool(p.hroute->direct()); }));  // the host's side may switch later
  const auto relayed = p.relay.packets.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.relay.packets.load(), relayed);
  EXPECT_TRUE(carries()) << "the direct path carried nothing";

  // Cut: more than 3 s of silence, then the relay again.
  const auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.cut(true));
  EXPECT_TRUE(test::LanPair::reach(p.cev, PathKind::Relay, 10s));
  // More than 3 s after the last answer, which came at most one heartbeat before the cut.
  EXPECT_GT(std::chrono::steady_clock::now() - cut_at, 2500ms);
  EXPECT_FALSE(p.croute->direct());
  EXPECT_TRUE(carries()) << "the relay carried nothing after the cut";

  // Restored: the next candidate lists find the direct path again.
  ASSERT_TRUE(p.cut(false));
  EXPECT_TRUE(test::LanPair::reach(p.cev, PathKind::DirectLocal, 15s));
  EXPECT_TRUE(carries()) << "the direct path carried nothing once restored";

  sending = false;
  if (sender.joinable()) sender.join();
  // Everything sent arrives, in order.
  EXPECT_TRUE(vztest::waitUntil([&] {
    std::lock_guard lk(got_mu);
    return static_cast<int>(got.size()) >= sent.load();
  }, 10s));
  collecting = false;
  if (collector.joinable()) collector.join();
  ASSERT_EQ(static_cast<int>(got.size()), sent.load());
  for (int i = 0; i < sent.load(); ++i) {
    ASSERT_EQ(got[i].size(), static_cast<std::size_t>(1 + i % 900)) << i;
    ASSERT_EQ(got[i][0], static_cast<std::uint8_t>(i >> 8)) << i;
  }
}
