// Wake-on-LAN and the local interface list for real, inside network namespaces the
// test makes: a magic packet is sent from one namespace and captured by tcpdump in
// the other. Skipped where namespaces cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "kit/link/WakeOnLAN.h"
#include "kit/link/WakePlan.h"
#include "kit/link/tcp/LocalAddress.h"
#include "tests/support/Peers.h"

using namespace zuzoze;

namespace {

// Runs `f` on a thread that has entered namespace `ns`; threads it starts stay there.
template <class F>
auto inNamespace(const std::string& ns, F f) {
  std::invoke_result_t<F> result{};
  std::thread t([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter namespace " << ns;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    result = f();
  });
  t.join();
  return result;
}

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  int status = -1;
  vztest::run(args, {}, &status);
  return status == 0;
}

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !vztest::haveProgram("ip")) GTEST_SKIP() << "network namespaces need root and iproute2";
    tag_ = std::to_string(getpid() % 100000);
  }
  void TearDown() override {
    for (const auto& ns : made_) ip({"netns", "del", ns});
  }
  // A namespace of this test, with its loopback up; empty when it cannot be made.
  std::string makeNamespace(const std::string& suffix) {
    const std::string ns = "vzw" + tag_ + suffix;
    if (!ip({"netns", "add", ns})) return {};
    made_.push_back(ns);
    ip({"-n", ns, "link", "set", "lo", "up"});
    return ns;
  }
  std::string tag_;
  std::vector<std::string> made_;
};

TEST_F(NamespaceTest, MagicPacketReachesTheHostOnItsSubnet) {
  if (!vztest::haveProgram("tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
  const auto a = makeNamespace("a"), b = makeNamespace("b");
  if (a.empty() || b.empty()) GTEST_SKIP() << "network namespaces are not allowed here";
  const std::string va = "vzwa" + tag_, vb = "vzwb" + tag_;
  ASSERT_TRUE(ip({"link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b}));
  ASSERT_TRUE(ip({"-n", a, "addr", "add", "10.79.0.1/24", "dev", va}));
  ASSERT_TRUE(ip({"-n", b, "addr", "add", "10.79.0.2/24", "dev", vb}));
  ASSERT_TRUE(ip({"-n", a, "link", "set", va, "up"}));
  ASSERT_TRUE(ip({"-n", b, "link", "set", vb, "up"}));

  // The sleeping host's wake information, as it would have sent it.
  const auto hostWake = inNamespace(b, [] { return LocalAddress::wakeInfo(); });
  ASSERT_TRUE(hostWake);
  EXPECT_EQ(hostWake->ipv4, "10.79.0.2");
  const auto hostMac = *WakeOnLAN::parseMAC(hostWake->mac);

  vztest::TempDir dir;
  const auto capture = (dir / "wol.pcap").string(), log = (dir / "tcpdump.log").string();
  vztest::Process tcpdump({"ip", "netns", "exec", b, "tcpdump", "-n", "-U", "-i", vb, "-c", "1", "-w", capture,
                           "udp"},
                          {}, log);
  ASSERT_TRUE(vztest::waitUntil([&] {
    std::ifstream f(log);
    return std::string(std::istreambuf_iterator<char>(f), {}).find("listening on") != std::string::npos;
  })) << "tcpdump did not start";

  // The client's side: its own interfaces pick the target, the plan sends once.
  inNamespace(a, [&] {
    const auto plan = WakePlan::make(hostWake, std::nullopt, LocalAddress::ipv4Interfaces());
    EXPECT_TRUE(plan);
    if (plan) {
      EXPECT_EQ(plan->target, "10.79.0.2");
      EXPECT_FALSE(plan->send(1, false).get());  // no wake key to ask
    }
    return 0;
  });
  ASSERT_TRUE(tcpdump.wait(std::chrono::seconds(10))) << "no packet was captured";

  std::ifstream f(capture, std::ios::binary);
  const Bytes pcap((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GE(pcap.size(), 24u + 16u + 14u + 20u + 8u);
  const std::uint8_t* frame = pcap.data() + 24 + 16;
  EXPECT_EQ(Bytes(frame, frame + 6), hostMac);            // unicast to the host's card
  const std::uint8_t* ipHeader = frame + 14;
  const std::size_t ihl = (ipHeader[0] & 0x0F) * 4u;
  EXPECT_EQ(Bytes(ipHeader + 16, ipHeader + 20), (Bytes{10, 79, 0, 2}));
  const std::uint8_t* udp = ipHeader + ihl;
  EXPECT_EQ(udp[2] << 8 | udp[3], 9);
  EXPECT_EQ(udp[4] << 8 | udp[5], 8 + 102);
  EXPECT_EQ(Bytes(udp + 8, udp + 8 + 102), *WakeOnLAN::magicPacket(hostMac));
}

TEST_F(NamespaceTest, LocalInterfaces) {
  const auto ns = makeNamespace("c");
  if (ns.empty()) GTEST_SKIP() << "network namespaces are not allowed here";
  // A tunnel first: listed, primary while alone, but no hardware address.
  if (!ip({"-n", ns, "tuntap", "add", "dev", "utun3", "mode", "tun"})) GTEST_SKIP() << "no tun device here";
  ASSERT_TRUE(ip({"-n", ns, "addr", "add", "10.80.0.1/24", "dev", "utun3"}));
  ASSERT_TRUE(ip({"-n", ns, "link", "set", "utun3", "up"}));
  inNamespace(ns, [] {
    EXPECT_EQ(LocalAddress::ipv4Interfaces(), (std::vector<IPv4Interface>{{"utun3", 0x0A500001, 0xFFFFFF00}}));
    EXPECT_EQ(LocalAddress::primaryIPv4(), "10.80.0.1");
    EXPECT_FALSE(LocalAddress::wakeInfo());
    return 0;
  });

  ASSERT_TRUE(ip({"-n", ns, "link", "add", "en0", "type", "veth", "peer", "name", "down0"}));
  ASSERT_TRUE(ip({"-n", ns, "link", "set", "en0", "address", "3c:22:fb:01:02:03"}));
  ASSERT_TRUE(ip({"-n", ns, "addr", "add", "192.168.77.20/24", "dev", "en0"}));
  ASSERT_TRUE(ip({"-n", ns, "addr", "add", "192.168.78.1/24", "dev", "down0"}));  // configured, down
  ASSERT_TRUE(ip({"-n", ns, "link", "set", "en0", "up"}));
  inNamespace(ns, [] {
    const auto all = LocalAddress::ipv4Interfaces();
    EXPECT_EQ(all.size(), 2u);
    for (const auto& i : all) EXPECT_NE(i.name, "down0");
    EXPECT_EQ(LocalAddress::primaryInterface()->name, "en0");
    EXPECT_EQ(LocalAddress::hardwareAddress("en0"), (Bytes{0x3c, 0x22, 0xfb, 0x01, 0x02, 0x03}));
    EXPECT_FALSE(LocalAddress::hardwareAddress("EN0"));
    EXPECT_EQ(LocalAddress::wakeInfo(), (WakeInfo{"3c:22:fb:01:02:03", "192.168.77.20", std::nullopt}));
    return 0;
  });
}

}  // namespace
