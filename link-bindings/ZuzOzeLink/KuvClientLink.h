#pragma once
// The kit's ClientLink over the networking library: the pairing code of a pairing link,
// pairing (whose session is kept for a following connect), and connecting to a saved host.
//
// Threads: every operation may be called from any thread; the lock guards only the two
// switches and the pending session, and sessions leaving the slot are closed outside it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/link/ClientLink.h"
#include "link-bindings/DerUrid/DerUrid.h"
#include "link-bindings/ZuzOzeLink/DerUridSession.h"

namespace zuzoze {

class KuvClientLink final : public ClientLink {
 public:
  // How sessions are opened: DerUrid::connect by default; tests give their own.
  using Connector = std::function<Async<std::shared_ptr<DerUrid::SessionProtocol>>(
      DerUrid::ClientConfig, std::shared_ptr<DerUrid::SessionDelegate>)>;
  using Clock = std::function<Timestamp()>;

  KuvClientLink(std::string deviceName, Bytes identitySecret, bool allowLoopback, bool forceRelay,
                double pendingLifetime, Connector connector = {}, Clock clock = {},
                std::chrono::milliseconds closeGrace = DerUridSession::defaultCloseGrace);

  bool allowLoopback() const;
  void setAllowLoopback(bool on);
  bool forceRelay() const;
  void setForceRelay(bool on);
  // This device's id; nothing when the library refuses the secret.
  std::optional<std::string> deviceID() const;
  // What pairing with this link would save; opens nothing. Throws LinkError.
  static SavedHost savedHost(const std::string& pairingLink);

  std::string pairCode(const std::string& link) override;
  Async<SavedHost> pair(const std::string& link) override;
  Async<std::shared_ptr<LinkSession>> connect(const SavedHost& host) override;

 private:
  struct Pending {
    std::string hostID;
    std::shared_ptr<DerUridSession> session;
    Timestamp created;
  };
  struct State {
    std::mutex mutex;
    bool allowLoopback = false;
    bool forceRelay = false;
    std::optional<Pending> pending;
  };

  static DerUrid::PairLink parse(const std::string& link);
  Async<std::shared_ptr<DerUridSession>> open(const std::string& serviceURL, const std::string& hostID,
                                              std::optional<Bytes> pairSecret);
  std::shared_ptr<DerUridSession> takePending(const std::string& hostID);

  const std::string deviceName_;
  const Bytes identitySecret_;
  const double pendingLifetime_;
  Connector connector_;
  Clock clock_;
  std::chrono::milliseconds closeGrace_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zuzoze
