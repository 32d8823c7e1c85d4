#include "app/host/pairing/HostPairing.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cctype>

#include "app/host/common/HostLog.h"
#include "app/host/common/MainActor.h"
#include "app/host/pairing/HostKeychain.h"
#include "kit/link/LinkError.h"
#include "base/ThreadRole.h"

namespace vzhost {

using namespace zuzoze;

namespace {

std::string shortID(const std::string& id) { return id.substr(0, 8); }

}  // namespace

HostPairing::HostPairing(After after, QObject* parent) : QObject(parent), after_(std::move(after)) {
  if (!after_)
    after_ = [](double seconds, std::function<void()> work) {
      QTimer::singleShot(static_cast<int>(seconds * 1000), QCoreApplication::instance(), std::move(work));
    };
}

HostPairing::~HostPairing() {
  if (linkAlive_) *linkAlive_ = false;
}

// Each stream has one reader: its notify only posts a drain onto the application's thread, where
// this object lives.
template <class T>
void HostPairing::follow(const std::shared_ptr<AsyncStream<T>>& stream, std::function<void(T)> onValue) {
  QPointer<HostPairing> self(this);
  auto alive = linkAlive_;
  auto scheduled = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<AsyncStream<T>> weak = stream;
  stream->setNotify([self, alive, scheduled, weak, onValue] {
    if (scheduled->exchange(true) || !self) return;
    MainActor::queue([self, alive, scheduled, weak, onValue] {
      scheduled->store(false);
      auto s = weak.lock();
      while (s && self && *alive) {
        auto value = s->tryNext();
        if (!value) break;
        onValue(std::move(*value));
      }
    });
  });
}

PairedDeviceManaging* HostPairing::manager() const { return dynamic_cast<PairedDeviceManaging*>(link_.get()); }

void HostPairing::attach(std::shared_ptr<HostLink> link) {
  VZ_MAIN_THREAD();
  if (linkAlive_) *linkAlive_ = false;
  linkAlive_ = std::make_shared<bool>(true);
  link_ = std::move(link);
  if (!link_) {
    emit changed();
    return;
  }
  follow<PairRequest>(link_->pairRequests(), [this](PairRequest r) { received(std::move(r)); });
  if (auto* m = manager()) {
    hostDeviceID_ = m->hostDeviceID();
    identityPlace_ = placeOfIdentity ? placeOfIdentity() : HostKeychain::sharedPlace();
    pairedDevices_ = m->pairedDevices();
    std::string names;
    for (const auto& p : pairedDevices_) names += (names.empty() ? "" : ", ") + p.name;
    hostLog("identity: host device id " + *hostDeviceID_ + "; " + std::to_string(pairedDevices_.size()) +
            " paired device(s): " + names);
    follow<std::vector<PairedPeer>>(m->pairedDeviceChanges(),
                                    [this](std::vector<PairedPeer> list) { setPairedDevices(std::move(list)); });
  } else {
    hostDeviceID_.reset();
    identityPlace_.reset();
    pairedDevices_.clear();
  }
  emit changed();
}

void HostPairing::setPairedDevices(std::vector<PairedPeer> devices) {
  VZ_MAIN_THREAD();
  if (devices == pairedDevices_) return;
  pairedDevices_ = std::move(devices);
  emit changed();
}

void HostPairing::beginPairing() {
  VZ_MAIN_THREAD();
  if (!link_) return;
  QPointer<HostPairing> self(this);
  auto alive = linkAlive_;
  link_->beginPairing().onComplete([self, alive](const Async<std::string>& result) {
    auto error = result.error();
    std::string text = error ? std::string() : result.get();
    if (!self) return;
    MainActor::queue([self, alive, error, text] {
      if (!self || !*alive) return;
      if (error) {
        if (self->onError) self->onError("pairing: " + errorText(error));
        return;
      }
      self->pairingLink_ = text;
      hostLog("pairing: " + maskedLink(text));
      emit self->changed();
    });
  });
}

void HostPairing::cancelPairing() {
  VZ_MAIN_THREAD();
  if (link_) link_->cancelPairing();
  pairingLink_.reset();
  emit changed();
}

void HostPairing::pairingClosed() {
  VZ_MAIN_THREAD();
  if (!pairingLink_) return;
  pairingLink_.reset();
  emit changed();
}

void HostPairing::received(PairRequest request) {
  VZ_MAIN_THREAD();
  hostLog("pairing: " + request.deviceName + " (" + shortID(request.deviceID) + ") asks to pair, code " +
          request.code + "; waiting for approval");
  std::erase_if(pairRequests_, [&](const PairRequest& r) { return r.deviceID == request.deviceID; });
  pairRequests_.push_back(request);
  ++pairRequestSerial_;
  QPointer<HostPairing> self(this);
  if (prompt_)
    prompt_->show(
        request,
        [self, request] {
          if (self) self->approve(request);
        },
        [self, request] {
          if (self) self->deny(request);
        });
  after_(requestLifetime, [self, request] {
    if (!self || !self->pending(request)) return;
    hostLog("pairing: request from " + request.deviceName + " expired");
    self->dismiss(request);
  });
  emit changed();
  emit requestReceived();
}

bool HostPairing::pending(const PairRequest& request) const {
  return std::find(pairRequests_.begin(), pairRequests_.end(), request) != pairRequests_.end();
}

void HostPairing::answer(PairRequest request, bool approve) {
  VZ_MAIN_THREAD();
  if (!pending(request)) return;
  hostLog(std::string(approve ? "pairing: approved " : "pairing: denied ") + request.deviceName + " (" +
          shortID(request.deviceID) + ")");
  if (link_) {
    if (approve)
      link_->approvePairing(request.deviceID);
    else
      link_->denyPairing(request.deviceID);
  }
  dismiss(request);
}

void HostPairing::approve(const PairRequest& request) { answer(request, true); }
void HostPairing::deny(const PairRequest& request) { answer(request, false); }

void HostPairing::dismiss(PairRequest request) {
  VZ_MAIN_THREAD();
  std::erase(pairRequests_, request);
  if (prompt_) prompt_->close(request.deviceID);
  emit changed();
}

void HostPairing::linkStopped() {
  VZ_MAIN_THREAD();
  pairingLink_.reset();
  for (const auto& r : pairRequests_)
    if (prompt_) prompt_->close(r.deviceID);
  pairRequests_.clear();
  emit changed();
}

void HostPairing::removePairedDevice(const PairedPeer& peer) {
  VZ_MAIN_THREAD();
  auto* m = manager();
  if (!m) return;
  hostLog("pairing: removing " + peer.name + " (" + shortID(peer.id) + ")");
  m->removePairedDevice(peer.id);
  setPairedDevices(m->pairedDevices());
}

std::vector<PairedPeer> HostPairing::matching(const std::vector<PairedPeer>& devices, const std::string& option) {
  if (option == "all") return devices;
  std::string prefix = option;
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<PairedPeer> out;
  for (const auto& d : devices)
    if (d.id.starts_with(prefix)) out.push_back(d);
  return out;
}

void HostPairing::removeAtLaunch(const std::string& option) {
  const auto matches = matching(pairedDevices_, option);
  if (matches.empty()) {
    hostLog("pairing: --remove-device " + option + " matched no paired device");
    return;
  }
  for (const auto& peer : matches) removePairedDevice(peer);
}

std::string HostPairing::maskedLink(const std::string& link) {
  // Mask the value of every "secret" parameter of the query.
  std::string out = link;
  auto query = out.find('?');
  if (query == std::string::npos) return out;
  std::size_t at = query + 1;
  while (at < out.size()) {
    auto end = out.find('&', at);
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, 7, "secret=") == 0 && end - at >= 7) {
      out.replace(at + 7, end - at - 7, "********");
      end = at + 7 + 8;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace vzhost
