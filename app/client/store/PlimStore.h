#pragma once
// The client's saved hosts (each with the client's own settings for it) and the
// device identity secret, in keychain items or, with a state folder, in the files
// "hosts.json" and "identity.bin" of that folder (owner-only, written atomically).
// Without a state folder, where no keyring can keep them, they go to the same files in
// the user's state folder (KeptIdentity), and a keyring that can at a later start
// takes them over.
//
// Threads: the list operations are called on the main thread only and read and
// write storage afresh each time; `identitySecret` may be read from any thread.
// Where they are kept is settled once, at the first use of the identity or a change to the list.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/input/KeyTranslator.h"
#include "kit/link/KeychainStore.h"
#include "kit/link/LinkRecords.h"
#include "kit/link/StateFolder.h"

namespace vzclient {

// Prefixes the keychain services of both roles.
inline constexpr const char* applicationIdentifier = "vuzorud";

struct PlimHost {
  zuzoze::SavedHost saved;
  std::optional<std::string> nickname;
  std::optional<std::string> platform;
  std::optional<zuzoze::Timestamp> lastConnected;
  std::optional<zuzoze::KeyMapping> keyMapping;
  std::optional<bool> virtualDisplay;  // never stored false

  const std::string& id() const { return saved.id; }
  // The nickname when it holds more than blanks, else the saved name.
  std::string displayName() const;
  bool operator==(const PlimHost&) const = default;
};

// The hosts' names as lists show them, in order: a name that two hosts share gets the host's
// address, or the start of its device id where the address tells them no apart.
std::vector<std::string> distinctNames(const std::vector<PlimHost>& hosts);

void to_json(zuzoze::Json& j, const PlimHost& h);
void from_json(const zuzoze::Json& j, PlimHost& h);

class PlimStore {
 public:
  static constexpr const char* hostsAccount = "hosts";
  static constexpr const char* identityAccount = "identity";
  static constexpr const char* hostsFile = "hosts.json";
  static constexpr const char* identityFile = "identity.bin";

  // Keychain mode without a folder; `keychain` is the platform's secret store
  // (null: a store that holds nothing, for tests), `fallbackFolder` where it cannot keep them.
  PlimStore(std::optional<std::string> stateDirectory, std::shared_ptr<zuzoze::KeychainBackend> keychain,
            std::optional<std::filesystem::path> fallbackFolder = std::nullopt);
  ~PlimStore();
  PlimStore(const PlimStore&) = delete;
  PlimStore& operator=(const PlimStore&) = delete;

  // 32 bytes, read or made once per store.
  zuzoze::Bytes identitySecret();
  // Only reads: before the identity is settled, from where settling would keep the list, making,
  // writing and logging nothing (the host's tray lists them in a folder the host's identity is in).
  std::vector<PlimHost> hosts() const;

  void paired(const zuzoze::SavedHost& saved);
  void connected(const std::string& id, const std::optional<std::string>& platform);
  void setWake(const std::string& id, const zuzoze::WakeInfo& wake);
  void setKeyMapping(const std::string& id, zuzoze::KeyMapping mapping);
  void setVirtualDisplay(const std::string& id, bool on);
  void forget(const std::string& id);
  // The one host the query names (id, id prefix of 6 or more, display or saved name).
  std::optional<PlimHost> find(const std::string& query) const;

  const zuzoze::KeychainStore& keychain() const { return keychain_; }

 private:
  // Reads or makes the identity and settles where it and the list are kept, once; logs where.
  // Under `lock_`.
  void settle() const;
  // The folder that holds the list, once settled; none in keychain mode.
  const std::optional<zuzoze::StateFolder>& listFolder() const;
  std::optional<zuzoze::Bytes> storedList() const;
  // The list where it is kept once settled, for a change to it.
  std::vector<PlimHost> settledHosts() const;
  void write(const std::vector<PlimHost>& hosts) const;
  template <class Change>
  void changeFirst(const std::string& id, Change change);

  zuzoze::KeychainStore keychain_;
  std::optional<std::string> stateDirectory_;
  std::optional<std::filesystem::path> fallbackFolder_;
  mutable std::optional<zuzoze::StateFolder> folder_;
  mutable std::mutex lock_;
  mutable std::optional<zuzoze::Bytes> cachedSecret_;
};

// Identity helpers over the networking library: a new random 32-byte secret, and
// whether bytes are an acceptable secret.
zuzoze::Bytes generateIdentitySecret();
bool isIdentitySecret(zuzoze::ByteView bytes);

}  // namespace vzclient
