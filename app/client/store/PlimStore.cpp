#include "app/client/store/PlimStore.h"

#include <string.h>

#include <algorithm>
#include <cctype>

#include "app/client/common/PlimLog.h"
#include "base/ThreadRole.h"
#include "kit/link/KeptIdentity.h"
#include "link-bindings/ZuzOzeLink/KuvIdentity.h"

namespace vzclient {

using zuzoze::Json;
namespace json = zuzoze::json;

namespace {

std::string trimBlanks(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<PlimHost> decodeList(const zuzoze::Bytes& bytes) {
  try {
    return json::value<std::vector<PlimHost>>(json::parse(bytes));
  } catch (const std::exception&) {
    return {};
  }
}

// Pretty-printed with sorted keys (nlohmann keeps object keys sorted).
std::optional<zuzoze::Bytes> prettyList(const std::vector<PlimHost>& hosts) {
  try {
    auto text = json::toJson(hosts).dump(2);
    return zuzoze::Bytes(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string PlimHost::displayName() const {
  if (nickname && !trimBlanks(*nickname).empty()) return *nickname;
  return saved.name;
}

std::vector<std::string> distinctNames(const std::vector<PlimHost>& hosts) {
  auto key = [](const PlimHost& h) { return lower(trimBlanks(h.displayName())); };
  auto shared = [&](const PlimHost& h, auto same) {
    return std::count_if(hosts.begin(), hosts.end(), [&](const PlimHost& o) { return key(o) == key(h) && same(o); }) > 1;
  };
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    std::string name = h.displayName();
    if (shared(h, [](const PlimHost&) { return true; })) {
      const bool addressTells =
          !h.saved.address.empty() && !shared(h, [&](const PlimHost& o) { return o.saved.address == h.saved.address; });
      name += " (" + (addressTells ? h.saved.address : h.id().substr(0, 8) + "\u2026") + ")";
    }
    out.push_back(std::move(name));
  }
  return out;
}

void to_json(Json& j, const PlimHost& h) {
  j = Json::object();
  json::put(j, "saved", h.saved);
  json::put(j, "nickname", h.nickname);
  json::put(j, "platform", h.platform);
  if (h.lastConnected) json::put(j, "lastConnected", zuzoze::secondsSinceReferenceDate(*h.lastConnected));
  if (h.keyMapping) json::put(j, "keyMapping", std::string(zuzoze::rawValue(*h.keyMapping)));
  json::put(j, "virtualDisplay", h.virtualDisplay);
}

void from_json(const Json& j, PlimHost& h) {
  json::expectObject(j);
  h.saved = json::get<zuzoze::SavedHost>(j, "saved");
  h.nickname = json::getOptional<std::string>(j, "nickname");
  h.platform = json::getOptional<std::string>(j, "platform");
  h.lastConnected.reset();
  if (auto s = json::getOptional<double>(j, "lastConnected")) h.lastConnected = zuzoze::timestampFromReferenceSeconds(*s);
  h.keyMapping.reset();
  if (auto k = json::getOptional<std::string>(j, "keyMapping")) {
    h.keyMapping = zuzoze::keyMappingFromRaw(*k);
    if (!h.keyMapping) throw zuzoze::JsonDecodeError("keyMapping", "unknown key mapping");
  }
  h.virtualDisplay = json::getOptional<bool>(j, "virtualDisplay");
}

zuzoze::Bytes generateIdentitySecret() { return zuzoze::KuvIdentity::generate().first; }

bool isIdentitySecret(zuzoze::ByteView bytes) {
  return zuzoze::KuvIdentity::deviceID(zuzoze::Bytes(bytes.begin(), bytes.end())).has_value();
}

PlimStore::PlimStore(std::optional<std::string> stateDirectory, std::shared_ptr<zuzoze::KeychainBackend> keychain,
                     std::optional<std::filesystem::path> fallbackFolder)
    : keychain_(std::string(applicationIdentifier) + ".desktop", std::move(keychain)),
      stateDirectory_(std::move(stateDirectory)),
      fallbackFolder_(std::move(fallbackFolder)) {
  VZ_MAIN_THREAD();
}

PlimStore::~PlimStore() {
  if (cachedSecret_) explicit_bzero(cachedSecret_->data(), cachedSecret_->size());
}

void PlimStore::settle() const {
  if (cachedSecret_) return;
  if (stateDirectory_) {
    folder_.emplace(*stateDirectory_);
    auto bytes = folder_->read(identityFile);
    if (bytes && isIdentitySecret(*bytes)) {
      cachedSecret_ = std::move(*bytes);
    } else {
      cachedSecret_ = generateIdentitySecret();
      folder_->write(identityFile, *cachedSecret_);
    }
    PlimLog::line("identity: kept in " + folder_->path().string());
    return;
  }
  zuzoze::KeptIdentity::Rules rules{{identityAccount, identityFile},
                                    {{hostsAccount, hostsFile}},
                                    isIdentitySecret,
                                    generateIdentitySecret,
                                    /*replaceRefused=*/true};
  auto kept = zuzoze::KeptIdentity::settle(keychain_, fallbackFolder_, rules);
  using Place = zuzoze::KeptIdentity::Place;
  // The folder's files serve the list as a state folder's do.
  if (kept.place == Place::folder) folder_.emplace(kept.folder);
  // A keyring that cannot be read now may still hold this device's identity: a second lasting
  // one would unpair every host, so the new one lives for this run only.
  if (kept.place == Place::locked) PlimLog::line("keychain: the identity could not be read; using a temporary one");
  if (kept.tookOver)
    PlimLog::line("identity: the keyring took over the identity and saved hosts kept in " + kept.folder.string());
  if (kept.otherInFolder)
    PlimLog::line("identity: " + kept.folder.string() + " holds another identity, left alone: the keyring's is used");
  PlimLog::line("identity: kept " + kept.whereText());
  cachedSecret_ = std::move(kept.secret);
}

zuzoze::Bytes PlimStore::identitySecret() {
  std::lock_guard lock(lock_);
  settle();
  return *cachedSecret_;
}

const std::optional<zuzoze::StateFolder>& PlimStore::listFolder() const {
  std::lock_guard lock(lock_);
  settle();
  return folder_;
}

std::optional<zuzoze::Bytes> PlimStore::storedList() const {
  bool settled;
  {
    std::lock_guard lock(lock_);
    settled = cachedSecret_.has_value();
    if (settled && folder_) return folder_->read(hostsFile);
  }
  if (settled) return keychain_.read(hostsAccount);
  if (stateDirectory_) return zuzoze::StateFolder::peek(*stateDirectory_, hostsFile);
  // Where settling would keep the list: the keyring's when it holds an identity (or is locked);
  // the folder's when it holds one, or no keyring answers.
  auto found = keychain_.lookup(identityAccount);
  if (!found.data.empty()) explicit_bzero(found.data.data(), found.data.size());
  using Status = zuzoze::KeychainBackend::Status;
  if (fallbackFolder_ && found.status != Status::found && found.status != Status::locked) {
    auto identity = zuzoze::StateFolder::peek(*fallbackFolder_, identityFile);
    const bool folderHolds = identity && isIdentitySecret(*identity);
    if (identity) explicit_bzero(identity->data(), identity->size());
    if (folderHolds || found.status == Status::failed) return zuzoze::StateFolder::peek(*fallbackFolder_, hostsFile);
  }
  return keychain_.read(hostsAccount);
}

std::vector<PlimHost> PlimStore::hosts() const {
  VZ_MAIN_THREAD();
  auto bytes = storedList();
  return bytes ? decodeList(*bytes) : std::vector<PlimHost>{};
}

std::vector<PlimHost> PlimStore::settledHosts() const {
  (void)listFolder();
  return hosts();
}

void PlimStore::write(const std::vector<PlimHost>& hosts) const {
  if (const auto& folder = listFolder()) {
    if (auto bytes = prettyList(hosts)) folder->write(hostsFile, *bytes);
    return;
  }
  if (!keychain_.writeJSON(hosts, hostsAccount)) PlimLog::line("keychain: saving the host list failed");
}

template <class Change>
void PlimStore::changeFirst(const std::string& id, Change change) {
  auto list = settledHosts();
  auto it = std::find_if(list.begin(), list.end(), [&](const PlimHost& h) { return h.saved.id == id; });
  if (it == list.end()) return;
  if (change(*it)) write(list);
}

void PlimStore::paired(const zuzoze::SavedHost& saved) {
  VZ_MAIN_THREAD();
  auto list = settledHosts();
  auto it = std::find_if(list.begin(), list.end(), [&](const PlimHost& h) { return h.saved.id == saved.id; });
  PlimHost entry;
  if (it != list.end()) {
    entry = *it;
    entry.saved.name = saved.name;
    entry.saved.address = saved.address;
    entry.saved.serviceURL = saved.serviceURL;
  } else {
    entry.saved = saved;
  }
  std::erase_if(list, [&](const PlimHost& h) { return h.saved.id == saved.id; });
  list.insert(list.begin(), entry);
  write(list);
}

void PlimStore::connected(const std::string& id, const std::optional<std::string>& platform) {
  VZ_MAIN_THREAD();
  auto list = settledHosts();
  auto it = std::find_if(list.begin(), list.end(), [&](const PlimHost& h) { return h.saved.id == id; });
  if (it == list.end()) return;
  PlimHost entry = *it;
  list.erase(it);
  entry.lastConnected = std::chrono::system_clock::now();
  if (platform) entry.platform = platform;
  list.insert(list.begin(), entry);
  write(list);
}

void PlimStore::setWake(const std::string& id, const zuzoze::WakeInfo& wake) {
  VZ_MAIN_THREAD();
  changeFirst(id, [&](PlimHost& h) {
    if (h.saved.wake && *h.saved.wake == wake) return false;
    h.saved.wake = wake;
    return true;
  });
}

void PlimStore::setKeyMapping(const std::string& id, zuzoze::KeyMapping mapping) {
  VZ_MAIN_THREAD();
  changeFirst(id, [&](PlimHost& h) {
    h.keyMapping = mapping;
    return true;
  });
}

void PlimStore::setVirtualDisplay(const std::string& id, bool on) {
  VZ_MAIN_THREAD();
  changeFirst(id, [&](PlimHost& h) {
    h.virtualDisplay = on ? std::optional(true) : std::nullopt;
    return true;
  });
}

void PlimStore::forget(const std::string& id) {
  VZ_MAIN_THREAD();
  auto list = settledHosts();
  std::erase_if(list, [&](const PlimHost& h) { return h.saved.id == id; });
  write(list);
}

std::optional<PlimHost> PlimStore::find(const std::string& query) const {
  VZ_MAIN_THREAD();
  auto q = lower(trimBlanks(query));
  if (q.empty()) return std::nullopt;
  std::vector<PlimHost> found;
  for (auto& h : hosts()) {
    const auto& id = h.saved.id;
    if (id == q || (q.size() > 5 && id.starts_with(q)) || lower(h.displayName()) == q || lower(h.saved.name) == q)
      found.push_back(h);
  }
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

}  // namespace vzclient
