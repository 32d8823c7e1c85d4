#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "link/src/rt.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace rt_test {

using namespace derurid;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {
template <class T>
T run(rt::Task<T> t) {
  return asio::co_spawn(rt::make_strand(), std::move(t), asio::use_future).get();
}
}  // namespace

TEST(Runtime, BoundedChannelKeepsOrderAndDrainsAfterSendersLeave) {
  auto [tx, rx] = rt::channel<int>(2);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), rt::TrySend::Full);
  // A waiting send completes once the receiver makes room.
  auto tx2 = tx;
  auto sent = asio::co_spawn(rt::make_strand(), tx2.send(4), asio::use_future);
  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_TRUE(sent.get());
  tx.reset();
  tx2.reset();
  EXPECT_EQ(run(rx.recv()), 2);
  EXPECT_EQ(run(rx.recv()), 4);
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST(Runtime, SendersSeeTheReceiverGo) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_EQ(tx.try_send(1), rt::TrySend::Sent);
  auto a = asio::co_spawn(rt::make_strand(), tx.send(2), asio::use_future);
  auto b = asio::co_spawn(rt::make_strand(), tx.send(3), asio::use_future);
  std::this_thread::sleep_for(20ms);
  rx.close();
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_EQ(tx.try_send(4), rt::TrySend::Closed);
}

TEST(Runtime, WatchReportsChangesAndTheSendersEnd) {
  auto [tx, rx] = rt::watch(0);
  auto waiter = asio::co_spawn(rt::make_strand(), rx.wait_for([](int v) { return v == 2; }), asio::use_future);
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(waiter.get());
  auto rx2 = tx.subscribe();
  EXPECT_FALSE(rx2.has_changed());
  tx.send(2);
  EXPECT_TRUE(run(rx2.changed()));
  { auto drop = std::move(tx); }
  EXPECT_FALSE(run(rx2.changed()));
}

namespace {
rt::Task<std::variant<int, std::string>> second_alternative() {
  co_await rt::sleep(1ms);
  co_return std::string("late");
}
}  // namespace

// A variant result keeps every alternative: none of them reads as the time limit passing.
TEST(Runtime, TimeLimitKeepsVariantResults) {
  auto r = run(rt::timeout(5s, second_alternative()));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<1>(*r), "late");
}

TEST(Runtime, TimeLimitsAndCancellation) {
  auto [tx, rx] = rt::channel<int>(1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(rt::timeout(50ms, rx.recv())), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  // The cancelled receive left nothing behind: the channel still works.
  ASSERT_EQ(tx.try_send(9), rt::TrySend::Sent);
  EXPECT_EQ(run(rt::timeout(1s, rx.recv())), std::optional<std::optional<int>>(9));

  auto h = rt::spawn(rt::sleep(1h));
  EXPECT_FALSE(run(rt::timeout(30ms, h.join())));
  h.cancel();
  EXPECT_TRUE(run(rt::timeout(5s, h.join())));
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(run(rt::blocking([] { return 41 + 1; })), 42);
}

}  // namespace rt_test
