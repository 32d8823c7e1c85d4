#pragma once
// What the host keeps between launches besides its settings: the device identity secret and
// the list of paired client devices, in keychain items of the service
// applicationIdentifier + ".host", or, with a state folder (--state), in its files
// "identity.bin" and "paired.json" (owner-only, written atomically). Without --state, where no
// keyring can keep them, they go to the same files in the user's state folder (KeptIdentity),
// and a keyring that can at a later start takes them over.
//
// Threads: any thread; where they are kept is settled once under a lock (at the first use),
// the list is read and written afresh each time (the link's save callback may run on a library
// thread).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/link/KeptIdentity.h"
#include "kit/link/KeychainStore.h"
#include "kit/link/LinkRecords.h"
#include "kit/link/StateFolder.h"

namespace vzhost {

class HostKeychain {
 public:
  static constexpr const char* identityAccount = "identity";
  static constexpr const char* pairedAccount = "paired";
  static constexpr const char* identityFile = "identity.bin";
  static constexpr const char* pairedFile = "paired.json";

  // The one store, from HostOptions::current() and the system's secret service.
  static HostKeychain& shared();
  // Where the shared store keeps the identity ("in the keyring", "in <folder> …"), once it is
  // settled; nothing before that or when no shared store was made.
  static std::optional<std::string> sharedPlace();

  // `stateDirectory` as given on the command line; without one, `backend` holds the items, or
  // `fallbackFolder` where it cannot.
  HostKeychain(std::optional<std::string> stateDirectory, std::shared_ptr<zuzoze::KeychainBackend> backend,
               std::optional<std::filesystem::path> fallbackFolder = std::nullopt);

  // Loaded on first use and kept for the life of the process. A state folder whose
  // "identity.bin" is not an identity stops the process (the file is left alone).
  zuzoze::Bytes identitySecret();
  // Empty when nothing can be read.
  std::vector<zuzoze::PairedPeer> pairedDevices();
  // Logs "keychain: saving paired devices failed" when the list cannot be stored.
  void setPairedDevices(const std::vector<zuzoze::PairedPeer>& devices);
  // Where the identity is kept, as whereText() says it; settles it first.
  std::string place();

  // The state folder's identity: the stored one, or a new one made and stored; nothing when
  // the file holds something that is not an identity.
  std::optional<zuzoze::Bytes> stateFolderIdentity() const;

 private:
  // Reads or makes the identity and settles where it and the list are kept, once; logs where.
  void settle();

  zuzoze::KeychainStore store_;
  std::optional<std::string> folderText_;
  std::optional<std::filesystem::path> fallbackFolder_;
  std::optional<zuzoze::StateFolder> folder_;
  std::mutex mutex_;
  std::optional<zuzoze::Bytes> cachedSecret_;
  std::string place_;
};

}  // namespace vzhost
