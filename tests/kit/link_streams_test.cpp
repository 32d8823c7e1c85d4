// The stream and async-result shapes every link hands out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/link/Async.h"
#include "kit/link/AsyncStream.h"
#include "kit/link/LinkError.h"

using namespace zuzoze;

TEST(AsyncStream, KeepNewestDropsOldestUntaken) {
  auto s = AsyncStream<int>::make(8);
  for (int i = 1; i <= 10; ++i) s->yield(i);
  std::vector<int> got;
  while (auto v = s->tryNext()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(AsyncStream, EndsAfterBufferedValuesAndIgnoresLateYields) {
  auto s = AsyncStream<int>::make();
  s->yield(1);
  s->finish();
  s->yield(2);
  EXPECT_FALSE(s->isDone());
  EXPECT_EQ(s->next(), 1);
  EXPECT_EQ(s->next(), std::nullopt);  // does not block once ended
  EXPECT_TRUE(s->isDone());
}

TEST(AsyncStream, BlockingReaderAndNotifyAcrossThreads) {
  auto s = AsyncStream<int>::make();
  std::atomic<int> notified{0};
  s->setNotify([&] { ++notified; });
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) s->yield(i);
    s->finish();
  });
  int expected = 0;
  while (auto v = s->next()) EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 1000);
  EXPECT_EQ(notified.load(), 1001);
  EXPECT_FALSE(s->next(std::chrono::milliseconds(1)));
}

TEST(Async, SettlesOnceAndRunsCallbacks) {
  Promise<int> p;
  auto a = p.async();
  int seen = 0;
  a.onComplete([&](const Async<int>& r) { seen = r.get(); });
  EXPECT_FALSE(a.isReady());
  EXPECT_TRUE(p.resolve(7));
  EXPECT_FALSE(p.resolve(8));
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(a.get(), 7);

  auto failed = Async<void>::failed(LinkError::timedOut());
  EXPECT_THROW(failed.get(), LinkError);
  bool called = false;
  failed.onComplete([&](const Async<void>& r) { called = r.error() != nullptr; });
  EXPECT_TRUE(called);
}
