// Service addresses, socket addresses, refusals, the reconnect back-off, and the time limit of
// opening a socket.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "link/src/dns.h"
#include "link/src/signal.h"

namespace {

using namespace derurid;
using namespace derurid::signal;
using namespace std::chrono_literals;

TEST(Signal, ServiceAddressRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://rv.example.org", ""},
      {"  https://rv.example.org/base/  ", ""},
      {"http://127.8.9.10:9000", ""},
      {"http://[::1]:1", ""},
      {"HTTP://LocalHost", ""},
      {"http://192.168.1.2", "the service URL must be https:// (http:// only to this computer): http://192.168.1.2"},
      {"ftp://x", "the service URL must be https://host: ftp://x"},
      {"https:///nohost", "the service URL must be https://host: https:///nohost"},
      {" not a url", "the service URL is not a URL:  not a url"},
  };
  for (auto& c : cases) {
    auto r = check_service_url(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().description(), "invalid: " + c.error);
    }
  }
}

TEST(Signal, SocketAddressOfARoom) {
  auto secure = socket_url(check_service_url("https://rv.example.org/base/").value(), "r00m", false);
  EXPECT_EQ(secure.buffer(), "wss://rv.example.org/base/v1/rooms/r00m/host");
  auto local = socket_url(check_service_url("http://localhost:8080/?q=1#f").value(), "r00m", true);
  EXPECT_EQ(local.buffer(), "ws://localhost:8080/v1/rooms/r00m/join");
}

TEST(Signal, RefusalsMapOntoErrors) {
  struct Case {
    ConnectError e;
    std::string text;
  } cases[] = {
      {Refused{404, "host_offline"}, "the host is offline"},
      {Refused{404, ""}, "the host is offline"},
      {Refused{404, "nope"}, "the service is unreachable: the service answered 404 nope"},
      {Refused{429, "room_full"}, "rejected by the host: room_full"},
      {Refused{429, "rate_limited"}, "the service is unreachable: the service is limiting requests (rate_limited)"},
      {Refused{500, ""}, "the service is unreachable: the service answered 500 "},
      {Unreachable{"no host"}, "the service is unreachable: no host"},
      {ConnectTimedOut{}, "the service is unreachable: timed out"},
  };
  for (auto& c : cases) EXPECT_EQ(to_error(c.e).description(), c.text);
  EXPECT_EQ(refusal_code(R"( {"error":"room_full"} )"), "room_full");
  EXPECT_EQ(refusal_code(R"({"error":5})"), "");
  EXPECT_EQ(refusal_code("<html>"), "");
  EXPECT_EQ(refusal_code(std::string(500, '[') + std::string(500, ']')), "");
}

TEST(Signal, BackoffGrowsToTenSecondsWithJitter) {
  EXPECT_EQ(Backoff::delay(0, 0), std::chrono::duration_cast<rt::Duration>(0.1875s));
  EXPECT_EQ(Backoff::delay(12, 999), std::chrono::duration_cast<rt::Duration>(12.495s));
  Backoff b;
  for (int i = 0; i < 20; ++i) {
    auto d = b.next();
    EXPECT_GE(d, Backoff::delay(i, 0));
    EXPECT_LE(d, Backoff::delay(i, 999));
  }
  b.reset();
  EXPECT_LE(b.next(), 313ms);
}

}  // namespace

namespace {

// Opens a socket unless the stop flag is raised first; true when the stop came first.
rt::Task<bool> connect_or_stop(boost::urls::url url, rt::WatchReceiver<bool> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (rt::detail::boxed(connect(std::move(url), std::nullopt)) ||
                     stop.wait_for([](bool raised) { return raised; }));
  co_return r.index() == 1;
}

rt::Task<bool> connect_times_out(boost::urls::url url) {
  auto r = co_await connect(std::move(url), std::nullopt);
  auto* failed = std::get_if<ConnectError>(&r);
  co_return failed && std::holds_alternative<ConnectTimedOut>(*failed);
}

}  // namespace

// A name server that reads the queries and never answers: the 10-second limit covers the
// lookup, and a stop during it ends the attempt at once.
TEST(ServiceSocketConnect, ASilentNameServerMeetsTheLimitAndAStop) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  dns::set_test_servers("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  struct Reset {
    ~Reset() { dns::set_test_servers(""); }
  } reset;
  auto url = socket_url(check_service_url("https://rv.silent-name-server.test").value(), "r", false);
  using Clock = std::chrono::steady_clock;

  auto [stop_tx, stop_rx] = rt::watch(false);
  auto attempt = boost::asio::co_spawn(rt::make_strand(), connect_or_stop(url, stop_rx), boost::asio::use_future);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(attempt.wait_for(0s), std::future_status::timeout);
  const auto stopped = Clock::now();
  stop_tx.send(true);
  ASSERT_EQ(attempt.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - stopped, 100ms);
  EXPECT_TRUE(attempt.get());

  const auto start = Clock::now();
  auto limited = boost::asio::co_spawn(rt::make_strand(), connect_times_out(url), boost::asio::use_future);
  ASSERT_EQ(limited.wait_for(15s), std::future_status::ready);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(limited.get());
  EXPECT_GT(took, 9500ms);
  EXPECT_LT(took, 10500ms);
}
