#include "kit/link/tcp/LocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

namespace zuzoze::LocalAddress {

namespace {
struct IfAddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfAddrs = std::unique_ptr<ifaddrs, IfAddrsFree>;

IfAddrs list() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return nullptr;
  return IfAddrs(head);
}

std::uint32_t hostOrder(const sockaddr* sa) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}
}  // namespace

std::vector<IPv4Interface> ipv4Interfaces() {
  std::vector<IPv4Interface> out;
  auto all = list();
  for (auto* e = all.get(); e; e = e->ifa_next) {
    if (!e->ifa_addr || (e->ifa_flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP) continue;
    if (e->ifa_addr->sa_family != AF_INET) continue;
    const std::uint32_t mask =
        e->ifa_netmask && e->ifa_netmask->sa_family == AF_INET ? hostOrder(e->ifa_netmask) : 0;
    out.push_back({e->ifa_name, hostOrder(e->ifa_addr), mask});
  }
  return out;
}

std::optional<IPv4Interface> primaryInterface() {
  const auto all = ipv4Interfaces();
  for (const auto& itf : all)
    if (itf.name.starts_with("en")) return itf;
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<std::string> primaryIPv4() {
  auto p = primaryInterface();
  if (!p) return std::nullopt;
  return WakeOnLAN::formatIPv4(p->address);
}

std::optional<Bytes> hardwareAddress(const std::string& interfaceName) {
  auto all = list();
  for (auto* e = all.get(); e; e = e->ifa_next) {
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_PACKET || interfaceName != e->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
    if (ll->sll_halen != 6) continue;
    return Bytes(ll->sll_addr, ll->sll_addr + 6);
  }
  return std::nullopt;
}

std::optional<WakeInfo> wakeInfo() {
  auto primary = primaryInterface();
  if (!primary) return std::nullopt;
  auto mac = hardwareAddress(primary->name);
  if (!mac) return std::nullopt;
  auto text = WakeOnLAN::formatMAC(*mac);
  if (!WakeOnLAN::parseMAC(text)) return std::nullopt;
  return WakeInfo{text, WakeOnLAN::formatIPv4(primary->address), std::nullopt};
}

}  // namespace zuzoze::LocalAddress
