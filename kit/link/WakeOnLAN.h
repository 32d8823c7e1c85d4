#pragma once
// Wake-on-LAN: the magic packet, hardware and IPv4 address texts, the unicast
// target on a directly attached subnet, and the UDP send.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/link/ReconnectPolicy.h"
#include "kit/protocol/Bytes.h"
#include "kit/protocol/WakeInfo.h"

namespace zuzoze {

struct IPv4Interface {
  std::string name;
  std::uint32_t address = 0;  // host byte order: first dotted octet most significant
  std::uint32_t netmask = 0;  // 0 when the system gives none

  bool operator==(const IPv4Interface&) const = default;
};

namespace WakeOnLAN {

inline constexpr std::uint16_t port = 9;
// Eight connection attempts after a wake.
inline const ReconnectPolicy retryPolicy{{3, 3, 4, 5, 6, 8, 8, 8}};

// 6 x 0xFF, then the 6 address bytes 16 times (102 bytes); nothing unless `mac` has 6 bytes.
std::optional<Bytes> magicPacket(ByteView mac);
// "aa:bb:cc:dd:ee:ff" or "AA-BB-…"; refuses all-zero and all-0xFF addresses.
std::optional<Bytes> parseMAC(std::string_view text);
// Lower-case hex pairs joined by ":", any length.
std::string formatMAC(ByteView bytes);
// Strict dotted quad; leading zeros allowed, at most 3 digits per octet.
std::optional<std::uint32_t> parseIPv4(std::string_view text);
std::string formatIPv4(std::uint32_t address);
// The host's own unicast address on a subnet this computer is directly attached
// to (never a broadcast address), or nothing.
std::optional<std::string> unicastTarget(const WakeInfo& wake, const std::vector<IPv4Interface>& interfaces);
// Sends `packet` once as a UDP datagram to `host` (dotted IPv4 or host name), port 9.
// Returns at once; the work runs on a short-lived thread that holds its socket for
// at most 3 seconds. Nothing is reported or logged.
void send(Bytes packet, std::string host);

}  // namespace WakeOnLAN
}  // namespace zuzoze
