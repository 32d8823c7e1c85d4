#pragma once
// The device's identity secret (made, named and kept in a keychain store) and the switch that
// turns on the networking library's log.
#include <optional>
#include <string>
#include <utility>

#include "kit/link/KeychainStore.h"
#include "kit/protocol/Bytes.h"

namespace zuzoze {

namespace KuvIdentity {
// A new identity: its 32-byte secret and its device id (64 lower-case hex digits).
std::pair<Bytes, std::string> generate();
// Nothing when the library refuses the secret.
std::optional<std::string> deviceID(const Bytes& secret);
// The stored secret when the library accepts it; otherwise a new one, written to the same
// account (a failed write is not reported). Never fails.
Bytes loadOrCreate(const KeychainStore& store, const std::string& account);
}  // namespace KuvIdentity

namespace DerUridLogging {
// The library's log to standard error with this filter; only the first call in a process counts.
void enable(const std::string& filter);
}  // namespace DerUridLogging

}  // namespace zuzoze
