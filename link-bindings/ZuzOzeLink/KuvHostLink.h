#pragma once
// The kit's HostLink and PairedDeviceManaging over the library's HostNode: it starts and stops
// the node, turns the node's callbacks into the four streams the host controller reads, and
// keeps the paired list, handing every change to a persistence callback.
//
// Threads: the node calls the sink from the library's host-event pump, one call at a time. The
// lock guards `node`, `paired` and `currentStatus` only; calls into the node and `savePaired`
// happen outside it. start() must not run concurrently with itself.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/link/HostLink.h"
#include "kit/link/PairedDeviceManaging.h"
#include "link-bindings/DerUrid/DerUrid.h"

namespace zuzoze {

struct KuvHostLinkConfiguration {
  std::string serviceURL;
  Bytes identitySecret;
  std::string deviceName;
  std::vector<PairedPeer> paired;
  bool allowLoopback = false;
  bool forceRelay = false;
  bool autoApprovePairing = false;
  bool keepOlderSessions = false;

  bool operator==(const KuvHostLinkConfiguration&) const = default;
};

class KuvHostLink final : public HostLink,
                          public PairedDeviceManaging,
                          public std::enable_shared_from_this<KuvHostLink> {
 public:
  using SavePaired = std::function<void(const std::vector<PairedPeer>&)>;
  // How nodes are made: the library's HostNode by default; tests give their own.
  using NodeFactory = std::function<std::shared_ptr<DerUrid::HostNodeProtocol>(
      DerUrid::HostConfig, std::shared_ptr<DerUrid::HostDelegate>)>;

  // Throws the mapped LinkError when the library refuses the identity secret.
  static std::shared_ptr<KuvHostLink> make(KuvHostLinkConfiguration configuration, SavePaired savePaired,
                                           NodeFactory nodeFactory = {});

  std::shared_ptr<AsyncStream<std::shared_ptr<LinkSession>>> sessions() const override { return sessions_; }
  std::shared_ptr<AsyncStream<HostLinkStatus>> status() const override { return status_; }
  Async<void> start() override;
  std::shared_ptr<AsyncStream<PairRequest>> pairRequests() const override { return pairRequests_; }
  Async<std::string> beginPairing() override;
  void cancelPairing() override;
  void approvePairing(const std::string& deviceID) override;
  void denyPairing(const std::string& deviceID) override;
  void stop() override;

  std::string hostDeviceID() const override { return hostDeviceID_; }
  std::vector<PairedPeer> pairedDevices() const override;
  std::shared_ptr<AsyncStream<std::vector<PairedPeer>>> pairedDeviceChanges() const override { return pairedChanges_; }
  void removePairedDevice(const std::string& id) override;

  const KuvHostLinkConfiguration& configuration() const { return configuration_; }

  // Called by the node's sink.
  void handlePaired(const DerUrid::PairedDevice& device);
  void handleStatus(const DerUrid::HostStatus& status);

 private:
  KuvHostLink(KuvHostLinkConfiguration configuration, SavePaired savePaired, NodeFactory nodeFactory,
              std::string hostDeviceID);
  void publish(const HostLinkStatus& status);
  // Publishes what `node` reports now, unless it is no longer the link's node.
  void publishStatusOf(const std::shared_ptr<DerUrid::HostNodeProtocol>& node);
  // Puts a status that differs from the last one into `status_`; `publishing_` is held.
  void putStatus(const HostLinkStatus& status);
  std::shared_ptr<DerUrid::HostNodeProtocol> currentNode() const;

  const KuvHostLinkConfiguration configuration_;
  const SavePaired savePaired_;
  const NodeFactory nodeFactory_;
  const std::string hostDeviceID_;
  std::shared_ptr<AsyncStream<std::shared_ptr<LinkSession>>> sessions_;
  std::shared_ptr<AsyncStream<HostLinkStatus>> status_;
  std::shared_ptr<AsyncStream<std::vector<PairedPeer>>> pairedChanges_;
  std::shared_ptr<AsyncStream<PairRequest>> pairRequests_;

  mutable std::mutex mutex_;
  // Held from reading a status to putting it into `status_`, so publishers on different
  // threads cannot put an older status after a newer one.
  std::mutex publishing_;
  std::shared_ptr<DerUrid::HostNodeProtocol> node_;
  std::vector<PairedPeer> paired_;
  HostLinkStatus currentStatus_;
};

}  // namespace zuzoze
