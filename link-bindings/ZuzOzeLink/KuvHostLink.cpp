#include "link-bindings/ZuzOzeLink/KuvHostLink.h"

#include "kit/link/LinkError.h"
#include "link-bindings/ZuzOzeLink/DerUridSession.h"
#include "link-bindings/ZuzOzeLink/LinkErrorMapping.h"

namespace zuzoze {

namespace {

HostLinkStatus convert(const DerUrid::HostStatus& s) {
  return HostLinkStatus{s.serviceConnected, s.pairingOpen, static_cast<std::int64_t>(s.sessions), s.serviceError};
}

std::vector<DerUrid::PairedDevice> toDevices(const std::vector<PairedPeer>& peers) {
  std::vector<DerUrid::PairedDevice> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(DerUrid::PairedDevice{p.id, p.name});
  return out;
}

// The node's delegate. Holds its link weakly: a link that is gone closes new sessions.
class HostEventSink final : public DerUrid::HostDelegate {
 public:
  explicit HostEventSink(std::weak_ptr<KuvHostLink> owner, std::shared_ptr<AsyncStream<std::shared_ptr<LinkSession>>> sessions,
                         std::shared_ptr<AsyncStream<PairRequest>> requests)
      : owner_(std::move(owner)), sessions_(std::move(sessions)), requests_(std::move(requests)) {}

  void onStatus(DerUrid::HostStatus status) override {
    if (auto owner = owner_.lock()) owner->handleStatus(status);
  }
  void onPairRequest(DerUrid::PairedDevice device, std::string pairCode) override {
    if (!owner_.lock()) return;
    requests_->yield(PairRequest{device.deviceId, device.name, pairCode, std::chrono::system_clock::now()});
  }
  void onPaired(DerUrid::PairedDevice device) override {
    if (auto owner = owner_.lock()) owner->handlePaired(device);
  }
  void onSession(DerUrid::Session session) override {
    auto core = std::make_shared<DerUrid::Session>(std::move(session));
    if (!owner_.lock()) {
      core->close();
      return;
    }
    // The delegate first: the session's events wait in the library until it is set.
    auto sink = std::make_shared<SessionEventSink>();
    core->setDelegate(sink);
    sessions_->yield(std::make_shared<DerUridSession>(core, sink));
  }

 private:
  std::weak_ptr<KuvHostLink> owner_;
  std::shared_ptr<AsyncStream<std::shared_ptr<LinkSession>>> sessions_;
  std::shared_ptr<AsyncStream<PairRequest>> requests_;
};

std::shared_ptr<DerUrid::HostNodeProtocol> libraryNode(DerUrid::HostConfig config,
                                                       std::shared_ptr<DerUrid::HostDelegate> delegate) {
  return std::make_shared<DerUrid::HostNode>(std::move(config), std::move(delegate));
}

}  // namespace

std::shared_ptr<KuvHostLink> KuvHostLink::make(KuvHostLinkConfiguration configuration, SavePaired savePaired,
                                               NodeFactory nodeFactory) {
  std::string id;
  try {
    id = DerUrid::deviceId(configuration.identitySecret);
  } catch (const std::exception& e) {
    throw linkErrorMapping(e);
  }
  return std::shared_ptr<KuvHostLink>(new KuvHostLink(std::move(configuration), std::move(savePaired),
                                                      nodeFactory ? std::move(nodeFactory) : NodeFactory(&libraryNode),
                                                      std::move(id)));
}

KuvHostLink::KuvHostLink(KuvHostLinkConfiguration configuration, SavePaired savePaired, NodeFactory nodeFactory,
                         std::string hostDeviceID)
    : configuration_(std::move(configuration)),
      savePaired_(std::move(savePaired)),
      nodeFactory_(std::move(nodeFactory)),
      hostDeviceID_(std::move(hostDeviceID)),
      sessions_(AsyncStream<std::shared_ptr<LinkSession>>::make()),
      status_(AsyncStream<HostLinkStatus>::make(8)),
      pairedChanges_(AsyncStream<std::vector<PairedPeer>>::make(4)),
      pairRequests_(AsyncStream<PairRequest>::make()),
      paired_(configuration_.paired) {
  // Every reader's first status is the all-clear.
  status_->yield(currentStatus_);
}

std::shared_ptr<DerUrid::HostNodeProtocol> KuvHostLink::currentNode() const {
  std::lock_guard lock(mutex_);
  return node_;
}

void KuvHostLink::publish(const HostLinkStatus& status) {
  std::lock_guard order(publishing_);
  putStatus(status);
}

void KuvHostLink::publishStatusOf(const std::shared_ptr<DerUrid::HostNodeProtocol>& node) {
  std::lock_guard order(publishing_);
  // A node that is shutting down must not overwrite stop()'s all-clear.
  if (node && currentNode() == node) putStatus(convert(node->status()));
}

void KuvHostLink::putStatus(const HostLinkStatus& status) {
  {
    std::lock_guard lock(mutex_);
    if (status == currentStatus_) return;
    currentStatus_ = status;
  }
  status_->yield(status);
}

void KuvHostLink::handleStatus(const DerUrid::HostStatus&) {
  // The event may be older than a status this link read from the node meanwhile (start and
  // beginPairing read it on their own thread): publish what the node says now instead.
  publishStatusOf(currentNode());
}

Async<void> KuvHostLink::start() {
  if (currentNode()) return Async<void>::ready();
  DerUrid::HostConfig config;
  {
    std::lock_guard lock(mutex_);
    config.paired = toDevices(paired_);
  }
  config.serviceUrl = configuration_.serviceURL;
  config.identitySecret = configuration_.identitySecret;
  config.deviceName = configuration_.deviceName;
  config.allowLoopback = configuration_.allowLoopback;
  config.forceRelay = configuration_.forceRelay;
  config.autoApprovePairing = configuration_.autoApprovePairing;
  std::shared_ptr<DerUrid::HostNodeProtocol> node;
  try {
    node = nodeFactory_(std::move(config), std::make_shared<HostEventSink>(weak_from_this(), sessions_, pairRequests_));
  } catch (...) {
    return Async<void>::failed(linkErrorMapping(std::current_exception()));
  }
  if (configuration_.keepOlderSessions) node->setKeepOlderSessions(true);
  {
    std::lock_guard lock(mutex_);
    node_ = node;
  }
  publishStatusOf(node);
  return Async<void>::ready();
}

Async<std::string> KuvHostLink::beginPairing() {
  auto node = currentNode();
  if (!node) return Async<std::string>::failed(LinkError::closed("the host is not started"));
  auto link = node->beginPairing();
  publishStatusOf(node);
  return Async<std::string>::ready(std::move(link));
}

void KuvHostLink::cancelPairing() {
  if (auto node = currentNode()) {
    node->cancelPairing();
    publishStatusOf(node);
  }
}

void KuvHostLink::approvePairing(const std::string& deviceID) {
  if (auto node = currentNode()) node->approvePairing(deviceID);
}

void KuvHostLink::denyPairing(const std::string& deviceID) {
  if (auto node = currentNode()) node->denyPairing(deviceID);
}

void KuvHostLink::stop() {
  std::shared_ptr<DerUrid::HostNodeProtocol> node;
  {
    std::lock_guard lock(mutex_);
    node = std::exchange(node_, nullptr);
  }
  if (node) node->shutdown();
  publish(HostLinkStatus{});
}

std::vector<PairedPeer> KuvHostLink::pairedDevices() const {
  std::lock_guard lock(mutex_);
  return paired_;
}

void KuvHostLink::removePairedDevice(const std::string& id) {
  std::vector<PairedPeer> list;
  std::shared_ptr<DerUrid::HostNodeProtocol> node;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(paired_, [&](const PairedPeer& p) { return p.id == id; });
    list = paired_;
    node = node_;
  }
  // The library closes the sessions of devices that are no longer paired.
  if (node) node->setPaired(toDevices(list));
  if (savePaired_) savePaired_(list);
  pairedChanges_->yield(list);
}

void KuvHostLink::handlePaired(const DerUrid::PairedDevice& device) {
  std::vector<PairedPeer> list;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(paired_, [&](const PairedPeer& p) { return p.id == device.deviceId; });
    paired_.push_back(PairedPeer{device.deviceId, device.name, std::chrono::system_clock::now()});
    list = paired_;
  }
  if (savePaired_) savePaired_(list);
  pairedChanges_->yield(list);
}

}  // namespace zuzoze
