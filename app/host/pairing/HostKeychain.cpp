#include "app/host/pairing/HostKeychain.h"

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

HostKeychain& HostKeychain::shared() {
  static HostKeychain* k = [] {
    const auto& dir = HostOptions::current().stateDirectory;
    return new HostKeychain(dir, dir ? nullptr : platform::makeSecretServiceKeychain());
  }();
  return *k;
}

HostKeychain::HostKeychain(std::optional<std::string> stateDirectory, std::shared_ptr<KeychainBackend> backend)
    : store_(std::string(HostSettings::applicationIdentifier) + ".host", std::move(backend)),
      folderText_(std::move(stateDirectory)) {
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

Bytes HostKeychain::identitySecret() {
  std::lock_guard lock(mutex_);
  if (cachedSecret_) return *cachedSecret_;
  if (folder_) {
    auto secret = stateFolderIdentity();
    if (!secret) {
      const auto path = std::filesystem::absolute(folder_->path() / identityFile).string();
      std::fprintf(stderr, "%s is not an identity: remove it or use another --state folder\n", path.c_str());
      std::exit(2);
    }
    cachedSecret_ = std::move(*secret);
  } else {
    cachedSecret_ = KuvIdentity::loadOrCreate(store_, identityAccount);
  }
  return *cachedSecret_;
}

std::vector<PairedPeer> HostKeychain::pairedDevices() const {
  if (!folder_) return store_.readJSON<std::vector<PairedPeer>>(pairedAccount).value_or(std::vector<PairedPeer>{});
  auto bytes = folder_->read(pairedFile);
  if (!bytes) return {};
  try {
    return json::value<std::vector<PairedPeer>>(json::parse(*bytes));
  } catch (const std::exception&) {
    return {};
  }
}

void HostKeychain::setPairedDevices(const std::vector<PairedPeer>& devices) const {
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
