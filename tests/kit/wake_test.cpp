// Wake-on-LAN texts and targets, the wake key's channel and address, and wake plans.
#include <gtest/gtest.h>

#include "kit/link/WakeKey.h"
#include "kit/link/WakeOnLAN.h"
#include "kit/link/WakePlan.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace wake_test {

using namespace zuzoze;

namespace {
const Bytes kMac{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
const std::vector<IPv4Interface> kLan{{"eth0", 0xC0A80105, 0xFFFFFF00}};  // 192.168.1.5/24
const std::string kToken(64, 'a');
}  // namespace

TEST(WakeOnLAN, ParseMAC) {
  EXPECT_EQ(WakeOnLAN::parseMAC("0a:1b:2c:3d:4e:5f"), kMac);
  EXPECT_EQ(WakeOnLAN::parseMAC("AA-BB-CC-DD-EE-FF"), (Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  for (auto bad : {"aa:bb:cc:dd:ee:f", "aa:bb:cc:dd:ee:ff:00", "aa::cc:dd:ee:ff", "aa:bb-cc:dd:ee:ff",
                   " aa:bb:cc:dd:ee:ff", "00:00:00:00:00:00", "FF:FF:FF:FF:FF:FF", "aa:bb:cc:dd:ee:fg", ""})
    EXPECT_FALSE(WakeOnLAN::parseMAC(bad)) << bad;
  EXPECT_EQ(WakeOnLAN::formatMAC(kMac), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(WakeOnLAN::parseMAC(WakeOnLAN::formatMAC(kMac)), kMac);
}

TEST(WakeOnLAN, MagicPacket) {
  const auto p = WakeOnLAN::magicPacket(kMac);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 102u);
  EXPECT_EQ(Bytes(p->begin(), p->begin() + 6), Bytes(6, 0xFF));
  for (int k = 0; k < 16; ++k) EXPECT_EQ(Bytes(p->begin() + 6 + 6 * k, p->begin() + 12 + 6 * k), kMac);
  EXPECT_FALSE(WakeOnLAN::magicPacket(Bytes(5)));
  EXPECT_FALSE(WakeOnLAN::magicPacket(Bytes(7)));
}

TEST(WakeOnLAN, ParseAndFormatIPv4) {
  EXPECT_EQ(WakeOnLAN::parseIPv4("192.168.1.20"), 0xC0A80114u);
  EXPECT_EQ(WakeOnLAN::parseIPv4("01.002.3.4"), 0x01020304u);
  for (auto bad : {"192.168.1.256", "1.2.3", "1.2.3.4.5", "1..3.4", " 1.2.3.4", "1.2.3.-4", "0001.2.3.4", ""})
    EXPECT_FALSE(WakeOnLAN::parseIPv4(bad)) << bad;
  EXPECT_EQ(WakeOnLAN::formatIPv4(0xC0A80114), "192.168.1.20");
}

TEST(WakeOnLAN, UnicastTarget) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"192.168.1.20", "192.168.1.20"}, {"192.168.001.020", "192.168.1.20"}, {"192.168.1.0", std::nullopt},
      {"192.168.1.255", std::nullopt},  {"192.168.1.5", std::nullopt},       {"10.0.0.2", std::nullopt},
  };
  for (const auto& [ip, expected] : cases)
    EXPECT_EQ(WakeOnLAN::unicastTarget(WakeInfo{"m", ip}, kLan), expected) << ip;
  EXPECT_FALSE(WakeOnLAN::unicastTarget(WakeInfo{"m"}, kLan));
  for (std::uint32_t mask : {0u, 0xFFFFFFFFu})
    EXPECT_FALSE(WakeOnLAN::unicastTarget(WakeInfo{"m", "192.168.1.20"}, {{"eth0", 0xC0A80105, mask}}));
  // The first qualifying interface wins; non-qualifying ones are skipped.
  EXPECT_EQ(WakeOnLAN::unicastTarget(WakeInfo{"m", "10.1.2.3"}, {kLan[0], {"eth1", 0x0A010201, 0xFFFF0000}}),
            "10.1.2.3");
}

TEST(WakeKey, HexAndChannel) {
  EXPECT_EQ(WakeKey::hexBytes("0aFF10"), (Bytes{0x0A, 0xFF, 0x10}));
  EXPECT_FALSE(WakeKey::hexBytes("0aF"));
  EXPECT_FALSE(WakeKey::hexBytes("0g"));
  EXPECT_EQ(WakeKey::hexBytes(""), Bytes{});
  EXPECT_FALSE(WakeKey::channel(std::string(62, 'a')));
  EXPECT_FALSE(WakeKey::channel(std::string(66, 'a')));
  const auto id = WakeKey::channel(kToken);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(WakeKey::channel(std::string(64, 'A')), id);
  // SHA-256 of the label and 32 bytes of 0xAA, first 16 bytes (computed independently).
  EXPECT_EQ(*id, "8c58719548316405cebf67106340a1b8");
}

TEST(WakeKey, AskURL) {
  const auto id = *WakeKey::channel(kToken);
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://service.example.net", "wss://service.example.net/v1/wake/" + id + "/ask"},
      {" \thttps://service.example.net:8443/base/ ", "wss://service.example.net:8443/base/v1/wake/" + id + "/ask"},
      {"https://service.example.net/x?y=1#z", "wss://service.example.net/x/v1/wake/" + id + "/ask"},
      {"http://localhost:8787/", "ws://localhost:8787/v1/wake/" + id + "/ask"},
      {"http://[::1]:9/", "ws://[::1]:9/v1/wake/" + id + "/ask"},
      {"http://service.example.net", std::nullopt},
      {"ftp://service.example.net", std::nullopt},
      {"http://LOCALHOST", std::nullopt},
      {"https://", std::nullopt},
      {"service.example.net", std::nullopt},
  };
  for (const auto& [service, expected] : cases) EXPECT_EQ(WakeKey::askURL(service, kToken), expected) << service;
  EXPECT_FALSE(WakeKey::askURL("https://service.example.net", "abc"));
}

TEST(WakeKey, IsAsked) {
  EXPECT_TRUE(WakeKey::isAsked(R"({"t":"asked","x":1})"));
  for (auto no : {R"({"t":"Asked"})", R"(["asked"])", "asked", "", R"({"t":1})"}) EXPECT_FALSE(WakeKey::isAsked(no)) << no;
}

TEST(WakePlan, Make) {
  // Valid MAC, ipv4 outside every local subnet, no token: no plan.
  EXPECT_FALSE(WakePlan::make(WakeInfo{"0a:1b:2c:3d:4e:5f", "10.9.9.9"}, std::nullopt, kLan));
  EXPECT_FALSE(WakePlan::make(std::nullopt, "https://s.example.net", kLan));
  const auto askOnly = WakePlan::make(WakeInfo{"0a:1b:2c:3d:4e:5f", "10.9.9.9", kToken}, "https://s.example.net", kLan);
  ASSERT_TRUE(askOnly);
  EXPECT_FALSE(askOnly->packet || askOnly->target);
  EXPECT_EQ(askOnly->service, "https://s.example.net");
  EXPECT_TRUE(askOnly->asksWakeKey());
  const auto both = WakePlan::make(WakeInfo{"0a:1b:2c:3d:4e:5f", "192.168.1.20", kToken}, "https://s.example.net", kLan);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->packet, WakeOnLAN::magicPacket(kMac));
  EXPECT_EQ(both->target, "192.168.1.20");
  // An http service to another computer cannot be asked: only the packet remains.
  const auto packetOnly = WakePlan::make(WakeInfo{"0a:1b:2c:3d:4e:5f", "192.168.1.20", kToken}, "http://s.example.net", kLan);
  ASSERT_TRUE(packetOnly);
  EXPECT_FALSE(packetOnly->asksWakeKey());
}

TEST(WakePlan, SendAsksOnlyInEarlyRoundsUntilTold) {
  const auto plan = *WakePlan::make(WakeInfo{"0a:1b:2c:3d:4e:5f", "192.168.1.20", kToken}, "https://s.example.net", kLan);
  int packets = 0, asks = 0;
  WakePlan::Senders senders{[&](Bytes p, std::string host) {
                              EXPECT_EQ(p.size(), 102u);
                              EXPECT_EQ(host, "192.168.1.20");
                              ++packets;
                            },
                            [&](std::string, std::string token) {
                              EXPECT_EQ(token, kToken);
                              ++asks;
                              return Async<bool>::ready(true);
                            }};
  EXPECT_TRUE(plan.send(1, false, senders).get());
  EXPECT_FALSE(plan.send(3, false, senders).get());
  EXPECT_TRUE(plan.send(1, true, senders).get());
  EXPECT_EQ(packets, 3);
  EXPECT_EQ(asks, 1);
}

}  // namespace wake_test
