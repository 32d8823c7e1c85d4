#include "kit/link/KeptIdentity.h"

#include <string.h>
#include <unistd.h>

#include <cstdlib>

#include "kit/link/StateFolder.h"

namespace zuzoze {

namespace fs = std::filesystem;

namespace {

void zero(Bytes& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

// Clears a secret copy on every way out of the scope that holds it.
struct Zeroed {
  Bytes bytes;
  ~Zeroed() { zero(bytes); }
};

// The keychain takes every item the folder holds, the identity last (a failure before it leaves
// the keychain without an identity, so the next start tries again); then the files go. False
// when the keychain refused one: the folder stays as it was.
bool takeOver(const KeychainStore& keychain, const StateFolder& folder, const KeptIdentity::Rules& rules,
              const Bytes& secret) {
  for (const auto& item : rules.lists) {
    auto bytes = folder.read(item.file);
    if (!bytes) {
      keychain.remove(item.account);  // an older identity's list must not pass for this one's
      continue;
    }
    Zeroed list{std::move(*bytes)};
    if (!keychain.write(list.bytes, item.account)) return false;
  }
  if (!keychain.write(secret, rules.identity.account)) return false;
  for (const auto& item : rules.lists) ::unlink((folder.path() / item.file).c_str());
  ::unlink((folder.path() / rules.identity.file).c_str());
  ::rmdir(folder.path().c_str());  // only when nothing else is kept there
  return true;
}

}  // namespace

std::optional<fs::path> userStateFolder(const std::string& application) {
  // Relative values are invalid by the XDG rules and ignored.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && fs::path(state).is_absolute())
    return fs::path(state) / application;
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute())
    return fs::path(home) / ".local/state" / application;
  return std::nullopt;
}

KeptIdentity KeptIdentity::settle(const KeychainStore& keychain, const std::optional<fs::path>& folderPath,
                                  const Rules& rules) {
  KeptIdentity k;
  if (folderPath) k.folder = fs::absolute(*folderPath);
  // The folder is only looked into here; it is made when it is to hold the identity.
  std::optional<StateFolder> existing;
  if (folderPath && fs::is_directory(k.folder)) existing.emplace(k.folder);
  // A folder that another user owns or may enter could hand this device an identity someone
  // else knows: it is not used at all.
  if (existing && !existing->ownerOnly()) {
    k.folderTrouble = existing->trouble();
    existing.reset();
    k.foreignFolder = true;
  }
  auto read = existing ? existing->read(rules.identity.file) : std::nullopt;
  const bool folderHolds = read.has_value();
  Zeroed inFolder{read ? std::move(*read) : Bytes{}};
  const bool folderAcceptable = folderHolds && rules.acceptable(inFolder.bytes);

  auto found = keychain.lookup(rules.identity.account);
  Zeroed stored{std::move(found.data)};
  if (found.status == KeychainBackend::Status::found && rules.acceptable(stored.bytes)) {
    k.secret = stored.bytes;
    k.otherInFolder = folderHolds && inFolder.bytes != stored.bytes;
    return k;
  }
  if (found.status == KeychainBackend::Status::locked) {
    // This run's lists belong to its temporary identity: none of them may replace the keychain's,
    // even where the keychain is unlocked before the run ends.
    keychain.keepForThisRunOnly();
    k.place = Place::locked;
    k.secret = rules.generate();
    k.made = true;
    return k;
  }

  Zeroed fresh;
  if (found.status == KeychainBackend::Status::notFound || found.status == KeychainBackend::Status::found) {
    // The keychain answered, with nothing or with something that is no identity: only then may
    // the folder's identity go to it.
    if (folderAcceptable) {
      if (takeOver(keychain, *existing, rules, inFolder.bytes)) {
        k.secret = inFolder.bytes;
        k.tookOver = true;
        return k;
      }
    } else {
      fresh.bytes = rules.generate();
      if (keychain.write(fresh.bytes, rules.identity.account)) {
        k.secret = fresh.bytes;
        k.made = true;
        return k;
      }
    }
  }

  // No keychain could keep it.
  if (!folderPath || k.foreignFolder) {
    k.place = Place::nowhere;
    k.secret = fresh.bytes.empty() ? rules.generate() : fresh.bytes;
    k.made = true;
    return k;
  }
  k.place = Place::folder;
  if (folderAcceptable) {
    k.secret = inFolder.bytes;
    return k;
  }
  if (folderHolds && !rules.replaceRefused) {
    k.place = Place::refused;
    return k;
  }
  StateFolder folder(k.folder);
  k.secret = fresh.bytes.empty() ? rules.generate() : fresh.bytes;
  k.made = true;
  if (!folder.ownerOnly()) {
    k.place = Place::nowhere;
    k.foreignFolder = true;
    k.folderTrouble = folder.trouble();
    return k;
  }
  // Not checked: the identity serves this run either way.
  (void)folder.write(rules.identity.file, k.secret);
  return k;
}

std::string KeptIdentity::whereText() const {
  switch (place) {
    case Place::keychain:
      return "in the keyring";
    case Place::folder:
      return "in " + folder.string() + " (no keyring could keep it)";
    case Place::locked:
      return "for this run only (the keyring that holds it is locked)";
    case Place::nowhere:
      // The trouble names the folder at fault, which may be one on the way to this one.
      if (foreignFolder && !folderTrouble.empty())
        return "for this run only (no keyring could keep it, and " + folderTrouble + ")";
      if (foreignFolder) return "for this run only (no keyring could keep it, and " + folder.string() + " is not a folder of this user's alone)";
      return "for this run only (no keyring could keep it, and neither HOME nor XDG_STATE_HOME names a folder)";
    case Place::refused:
      break;
  }
  return "nowhere (the identity file in " + folder.string() + " is not an identity)";
}

}  // namespace zuzoze
