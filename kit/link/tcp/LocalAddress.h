#pragma once
// This machine's running IPv4 interfaces, the primary one, hardware addresses and
// the wake information a client needs to wake it. Reads the system list afresh on
// every call (in the calling thread's network namespace); keeps no state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/link/WakeOnLAN.h"
#include "kit/protocol/WakeInfo.h"

namespace zuzoze::LocalAddress {

// Every up, non-loopback IPv4 address entry, in the system's order.
std::vector<IPv4Interface> ipv4Interfaces();
// The first entry whose name begins with "en", else the first entry.
std::optional<IPv4Interface> primaryInterface();
std::optional<std::string> primaryIPv4();
// The 6-byte link-layer address of exactly that interface name.
std::optional<Bytes> hardwareAddress(const std::string& interfaceName);
// Hardware and IPv4 address of the primary interface; no token.
std::optional<WakeInfo> wakeInfo();

}  // namespace zuzoze::LocalAddress
