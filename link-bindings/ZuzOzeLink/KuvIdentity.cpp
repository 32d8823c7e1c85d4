#include "link-bindings/ZuzOzeLink/KuvIdentity.h"

#include "link-bindings/DerUrid/DerUrid.h"

namespace zuzoze {

std::pair<Bytes, std::string> KuvIdentity::generate() {
  auto id = DerUrid::generateIdentity();
  return {std::move(id.secret), std::move(id.deviceId)};
}

std::optional<std::string> KuvIdentity::deviceID(const Bytes& secret) {
  try {
    return DerUrid::deviceId(secret);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Bytes KuvIdentity::loadOrCreate(const KeychainStore& store, const std::string& account) {
  if (auto stored = store.read(account); stored && deviceID(*stored)) return std::move(*stored);
  auto fresh = generate();
  (void)store.write(fresh.first, account);
  return std::move(fresh.first);
}

void DerUridLogging::enable(const std::string& filter) { DerUrid::enableLogging(filter); }

}  // namespace zuzoze
