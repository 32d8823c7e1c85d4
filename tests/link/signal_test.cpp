// Service addresses, socket addresses, refusals and the reconnect back-off.
#include <gtest/gtest.h>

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
