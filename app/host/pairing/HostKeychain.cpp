#include "app/host/pairing/HostKeychain.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/host/common/HostLog.h"
#include "app/host/common/HostOptions.h"
#include "app/host/common/HostSettings.h"
#include "kit/protocol/Json.h"
#include "link-bindings/ZuzOzeLink/KuvIdentity.h"
#include "platform/SecretServiceKeychain.h"

namespace vzhost {

using namespace zuzoze;

namespace {
std::atomic<HostKeychain*> sharedKeychain{nullptr};

[[noreturn]] void refuse(const std::filesystem::path& folder) {
  const auto path = std::filesystem::absolute(folder / HostKeychain::identityFile).string();
  std::fprintf(stderr, "%s is not an identity: remove it or use another --state folder\n", path.c_str());
  std::exit(2);
}
}  // namespace

HostKeychain& HostKeychain::shared() {
  static HostKeychain* k = [] {
    const auto& dir = HostOptions::current().stateDirectory;
    std::optional<std::filesystem::path> fallback;
    if (!dir) {
      if (auto state = HostSettings::stateFolder(); !state.empty()) fallback = std::filesystem::path(state) / "host";
    }
    auto* made = new HostKeychain(dir, dir ? nullptr : platform::makeSecretServiceKeychain(), fallback);
    sharedKeychain = made;
    return made;
  }();
  return *k;
}

std::optional<std::string> HostKeychain::sharedPlace() {
  auto* k = sharedKeychain.load();
  if (!k) return std::nullopt;
  std::lock_guard lock(k->mutex_);
  if (k->place_.empty()) return std::nullopt;
  return k->place_;
}

HostKeychain::HostKeychain(std::optional<std::string> stateDirectory, std::shared_ptr<KeychainBackend> backend,
                           std::optional<std::filesystem::path> fallbackFolder)
    : store_(std::string(HostSettings::applicationIdentifier) + ".host", std::move(backend)),
      folderText_(std::move(stateDirectory)),
      fallbackFolder_(std::move(fallbackFolder)) {
  if (folderText_) folder_.emplace(*folderText_);
}

std::optional<Bytes> HostKeychain::stateFolderIdentity() const {
  auto bytes = folder_->read(identityFile);
  if (!bytes) {
    auto fresh = KuvIdentity::generate();
    (void)folder_->write(identityFile, fresh.first);
    HostLog::shared().log("state: a new identity in " + *folderText_);
    return std::move(fresh.first);
  }
  if (!KuvIdentity::deviceID(*bytes)) return std::nullopt;
  return bytes;
}

void HostKeychain::settle() {
  if (cachedSecret_) return;
  auto& log = HostLog::shared();
  if (folderText_) {
    auto secret = stateFolderIdentity();
    if (!secret) refuse(folder_->path());
    cachedSecret_ = std::move(*secret);
    place_ = "in " + *folderText_;
    log.log("identity: kept " + place_);
    return;
  }
  KeptIdentity::Rules rules{{identityAccount, identityFile},
                            {{pairedAccount, pairedFile}},
                            [](ByteView b) { return KuvIdentity::deviceID(Bytes(b.begin(), b.end())).has_value(); },
                            [] { return KuvIdentity::generate().first; }};
  auto kept = KeptIdentity::settle(store_, fallbackFolder_, rules);
  if (kept.place == KeptIdentity::Place::refused) refuse(kept.folder);
  // The folder's files serve the list as a state folder's do.
  if (kept.place == KeptIdentity::Place::folder) folder_.emplace(kept.folder);
  if (kept.tookOver) log.log("identity: the keyring took over the identity and paired devices kept in " +
                             kept.folder.string());
  if (kept.otherInFolder)
    log.log("identity: " + kept.folder.string() + " holds another identity, left alone: the keyring's is used");
  if (kept.made && kept.place == KeptIdentity::Place::folder) log.log("state: a new identity in " + kept.folder.string());
  place_ = kept.whereText();
  log.log("identity: kept " + place_);
  cachedSecret_ = std::move(kept.secret);
}

Bytes HostKeychain::identitySecret() {
  std::lock_guard lock(mutex_);
  settle();
  return *cachedSecret_;
}

std::string HostKeychain::place() {
  std::lock_guard lock(mutex_);
  settle();
  return place_;
}

std::vector<PairedPeer> HostKeychain::pairedDevices() {
  {
    std::lock_guard lock(mutex_);
    settle();
  }
  if (!folder_) return store_.readJSON<std::vector<PairedPeer>>(pairedAccount).value_or(std::vector<PairedPeer>{});
  auto bytes = folder_->read(pairedFile);
  if (!bytes) return {};
  try {
    return json::value<std::vector<PairedPeer>>(json::parse(*bytes));
  } catch (const std::exception&) {
    return {};
  }
}

void HostKeychain::setPairedDevices(const std::vector<PairedPeer>& devices) {
  {
    std::lock_guard lock(mutex_);
    settle();
  }
  bool ok;
  if (folder_) {
    try {
      ok = folder_->write(pairedFile, json::dumpBytes(json::toJson(devices)));
    } catch (const std::exception&) {
      ok = false;
    }
  } else {
    ok = store_.writeJSON(devices, pairedAccount);
  }
  if (!ok) HostLog::shared().log("keychain: saving paired devices failed");
}

}  // namespace vzhost
