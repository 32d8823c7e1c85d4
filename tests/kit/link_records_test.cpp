// Link errors, close reasons, reconnect policy, service address rule, link paths
// and the JSON of the link records.
#include <gtest/gtest.h>

#include "kit/link/LinkCloseReason.h"
#include "kit/link/LinkError.h"
#include "kit/link/LinkRecords.h"
#include "kit/link/LinkTypes.h"
#include "kit/link/ReconnectPolicy.h"
#include "kit/link/ServiceURLRule.h"

using namespace zuzoze;

TEST(LinkError, DescriptionsAndEquality) {
  EXPECT_EQ(LinkError::invalidLink("x").description(), "Invalid link: x");
  EXPECT_EQ(LinkError::closed("session closed").description(), "Closed: session closed");
  EXPECT_EQ(LinkError::timedOut().description(), "Timed out.");
  EXPECT_EQ(LinkError::hostOffline().description(), "The computer is offline.");
  EXPECT_NE(LinkError::closed("a"), LinkError::closed("b"));
  EXPECT_NE(LinkError::closed("a"), LinkError::notPaired("a"));
  EXPECT_EQ(LinkError::closed("a"), LinkError::closed("a"));
}

TEST(LinkCloseReason, RawValuesAndReconnect) {
  EXPECT_EQ(linkCloseReasonFrom("timed_out"), LinkCloseReason::timedOut);
  EXPECT_TRUE(shouldReconnect(LinkCloseReason::timedOut));
  EXPECT_FALSE(linkCloseReasonFrom("Timed_Out"));
  EXPECT_FALSE(linkCloseReasonFrom("timeout"));
  for (auto r : allLinkCloseReasons) {
    EXPECT_EQ(linkCloseReasonFrom(rawValue(r)), r);
    EXPECT_EQ(shouldReconnect(r), r == LinkCloseReason::timedOut);
  }
  EXPECT_EQ(message(LinkCloseReason::hostShutdown), "Kuv Host stopped on the host computer.");
}

TEST(ReconnectPolicy, DelayBeforeAttempt) {
  const ReconnectPolicy p{{0.5, 1, 2, 4, 8}};
  EXPECT_EQ(p.attempts(), 5);
  EXPECT_EQ(p.delay(1), 0.5);
  EXPECT_EQ(p.delay(5), 8.0);
  EXPECT_FALSE(p.delay(0));
  EXPECT_FALSE(p.delay(6));
  EXPECT_FALSE(p.delay(-1));
}

TEST(ServiceURLRule, Problems) {
  const std::string enter = "Enter a URL like https://service.example.net.";
  const std::string https = "The service URL must start with https://.";
  const std::string plain = "Use https://. Plain http:// is allowed only to this computer (127.0.0.1, ::1 or localhost).";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  https://service.example.net/path  ", std::nullopt},
      {"\nhttps://service.example.net\n", std::nullopt},
      {"HTTPS://service.example.net", std::nullopt},
      {"http://127.1.2.3:8080", std::nullopt},
      {"http://[::1]:9000", std::nullopt},
      {"http://LOCALHOST", std::nullopt},
      {"http://192.168.1.2", plain},
      {"http://[::ffff:127.0.0.1]", plain},
      {"ftp://service.example.net", https},
      {"service.example.net", enter},
      {"https://", enter},
      {"", enter},
      {"https://exa mple.net", enter},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ServiceURLRule::problem(text), expected) << text;
}

TEST(ServiceURLRule, Loopback) {
  for (auto h : {"127.0.0.1", "127.255.0.9", "[::1]", "::1", "Localhost"}) EXPECT_TRUE(ServiceURLRule::isLoopback(h)) << h;
  for (auto h : {"::ffff:127.0.0.1", "0.0.0.0", "128.0.0.1", "localhost.example.net", ""})
    EXPECT_FALSE(ServiceURLRule::isLoopback(h)) << h;
}

TEST(HostLinkStatus, ServiceErrorDescription) {
  HostLinkStatus s;
  EXPECT_FALSE(s.serviceErrorDescription());
  s.serviceError = "Forbidden";
  EXPECT_EQ(s.serviceErrorDescription(), "The service refused this computer (Forbidden).");
  s.serviceError = "forbidden";
  EXPECT_TRUE(s.serviceErrorDescription()->starts_with("The service refused this computer's signed sign-in."));
  s.serviceError = "replaced";
  EXPECT_TRUE(s.serviceErrorDescription()->starts_with("Another copy of Kuv Host"));
  s.serviceError = "rate_limited";
  EXPECT_TRUE(s.serviceErrorDescription()->starts_with("The service refused this computer: too many attempts"));
  s.serviceError = "too_many_rooms";
  EXPECT_TRUE(s.serviceErrorDescription()->find("too many connections from its address") != std::string::npos);
  EXPECT_TRUE(s.serviceErrorDescription()->find("(too_many_rooms)") != std::string::npos);
}

TEST(LinkPath, RawTextsAndJson) {
  EXPECT_EQ(linkPathFrom("directIPv6"), LinkPath::directIPv6);
  EXPECT_FALSE(linkPathFrom("directIpv6"));
  EXPECT_FALSE(linkPathFrom(""));
  EXPECT_EQ(displayName(LinkPath::directInternet), "direct (internet)");
  for (auto p : allLinkPaths) EXPECT_EQ(json::value<LinkPath>(json::toJson(p)), p);
  EXPECT_THROW(json::value<LinkPath>(Json("lan")), JsonDecodeError);
}

TEST(LinkStats, AbsentRttDiffersFromZero) {
  EXPECT_NE((LinkStats{LinkPath::relay, std::nullopt, 1, 2}), (LinkStats{LinkPath::relay, 0.0, 1, 2}));
}

TEST(LinkRecords, SavedHostJson) {
  const auto minimal = json::parse(toBytes(R"({"id":"dev:a:1","name":"a","kind":"devTCP","address":"a:1","extra":5})"));
  const auto host = json::value<SavedHost>(minimal);
  EXPECT_EQ(host.kind, SavedHost::Kind::devTCP);
  EXPECT_FALSE(host.serviceURL || host.linkData || host.wake);
  EXPECT_EQ(json::dump(json::toJson(host)), R"({"address":"a:1","id":"dev:a:1","kind":"devTCP","name":"a"})");

  SavedHost kuv{"k", "Studio", SavedHost::Kind::kuv, "k", "https://s.example.net", Bytes{1, 2}, WakeInfo{"0a:1b:2c:3d:4e:5f"}};
  const auto j = json::toJson(kuv);
  EXPECT_EQ(json::dump(j["wake"]), R"({"mac":"0a:1b:2c:3d:4e:5f"})");
  EXPECT_EQ(j["linkData"], "AQI=");
  EXPECT_EQ(json::value<SavedHost>(j), kuv);
  EXPECT_EQ(std::hash<SavedHost>{}(json::value<SavedHost>(j)), std::hash<SavedHost>{}(kuv));

  for (auto bad : {R"({"id":"x","name":"x","kind":"tcp","address":"a"})", R"({"id":"x","name":"x","kind":"kuv"})",
                   R"({"id":"x","name":"x","kind":"kuv","address":"a","wake":{"ipv4":"1.2.3.4"}})",
                   R"({"id":"x","name":"x","kind":"kuv","address":"a","linkData":"AQ"})"})
    EXPECT_THROW(json::value<SavedHost>(json::parse(toBytes(bad))), JsonDecodeError) << bad;
}

TEST(LinkRecords, PairedPeerTimestamps) {
  const auto peer = json::value<PairedPeer>(json::parse(toBytes(R"({"id":"d","name":"n","pairedAt":null})")));
  EXPECT_FALSE(peer.pairedAt);
  // 2001-01-01 00:00:00 UTC is the reference date.
  PairedPeer at2001{"d", "n", Timestamp(std::chrono::seconds(978307200))};
  EXPECT_EQ(json::dump(json::toJson(at2001)), R"({"id":"d","name":"n","pairedAt":0.0})");
  PairedPeer later{"d", "n", Timestamp(std::chrono::seconds(978307200) + std::chrono::milliseconds(1500))};
  EXPECT_EQ(json::value<PairedPeer>(json::toJson(later)), later);
}

TEST(LinkRecords, EqualityCountsEveryField) {
  const PairRequest a{"dev", "Phone", "123456", Timestamp(std::chrono::seconds(1))};
  PairRequest b = a;
  b.received += std::chrono::seconds(1);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.id(), b.id());
  EXPECT_NE((WakeInfo{"m", std::nullopt, std::nullopt}), (WakeInfo{"m", std::nullopt, std::string()}));
}
