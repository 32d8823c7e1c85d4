#pragma once
// The kit's keychain items in the user's Secret Service (gnome-keyring, KWallet …)
// through libsecret: one schema with the attributes "service" and "account", the
// item's secret holding the bytes exactly. Calls are synchronous D-Bus round trips
// on the caller's thread, and none asks the user anything: a locked item reads as
// `locked`, and a locked (or missing) default collection takes no writes, where
// unlocking or making it would wait on the keyring's prompt.
#include <memory>

#include "kit/link/KeychainStore.h"

namespace platform {

std::shared_ptr<zuzoze::KeychainBackend> makeSecretServiceKeychain();

}  // namespace platform
