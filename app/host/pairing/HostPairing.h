#pragma once
// The host's pairing side: the link's pairing window and its link text, the pending pairing
// requests with their approval panels and 61-second expiry, and the paired devices.
//
// The cryptography (secret, code, proof, the link's own 60-second approval window) is the
// link's; this object only relays the owner's answer. A QObject of the main thread (its
// entries checked so in development builds): it reads the link's streams there and tells
// observers through `changed`.
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/link/HostLink.h"
#include "kit/link/LinkRecords.h"
#include "kit/link/PairedDeviceManaging.h"

namespace vzhost {

// Where pending requests are shown for approval: the floating prompt panels (app/host/ui).
// Headless runs have none. Main thread.
class PairingPromptPort {
 public:
  virtual ~PairingPromptPort() = default;
  // One panel per device: a second request of the same device replaces the first panel.
  virtual void show(const zuzoze::PairRequest& request, std::function<void()> approve,
                    std::function<void()> deny) = 0;
  // Closes the device's panel; nothing when there is none.
  virtual void close(const std::string& deviceID) = 0;
};

class HostPairing : public QObject {
  Q_OBJECT

 public:
  // Runs `work` on the main thread `seconds` from now (the request expiry).
  using After = std::function<void(double seconds, std::function<void()> work)>;
  static constexpr double requestLifetime = 61.0;

  explicit HostPairing(After after = {}, QObject* parent = nullptr);
  ~HostPairing() override;

  // The prompt that shows requests (not owned; outlives this object or is reset to null).
  void setPrompt(PairingPromptPort* prompt) { prompt_ = prompt; }
  // Reports a pairing failure as text for the controller's link error ("pairing: …").
  std::function<void(const std::string&)> onError;

  // Follows a new link (null: none): its pairing requests and, when it keeps paired devices,
  // its device id and list. The previous link's streams are no longer read.
  void attach(std::shared_ptr<zuzoze::HostLink> link);

  const std::optional<std::string>& pairingLink() const { return pairingLink_; }
  const std::vector<zuzoze::PairRequest>& pairRequests() const { return pairRequests_; }
  // Raised by one per request received; the shell opens the status window on each change.
  std::int64_t pairRequestSerial() const { return pairRequestSerial_; }
  const std::vector<zuzoze::PairedPeer>& pairedDevices() const { return pairedDevices_; }
  const std::optional<std::string>& hostDeviceID() const { return hostDeviceID_; }
  // Where this computer's identity is kept ("in the keyring", "in <folder> …"), read as a link
  // that keeps paired devices is attached; nothing otherwise.
  const std::optional<std::string>& identityPlace() const { return identityPlace_; }
  // Tells that place; HostKeychain's shared store unless a test says otherwise.
  std::function<std::optional<std::string>()> placeOfIdentity;

  // Opens the link's pairing window; the link text arrives later through `changed`.
  void beginPairing();
  void cancelPairing();
  void received(zuzoze::PairRequest request);
  // Ignored unless the very request is still pending.
  void approve(const zuzoze::PairRequest& request);
  void deny(const zuzoze::PairRequest& request);
  void removePairedDevice(const zuzoze::PairedPeer& peer);
  // "--remove-device": "all", or a device id prefix (any letter case).
  void removeAtLaunch(const std::string& option);

  // The link stopped: no pairing link, every request and panel gone.
  void linkStopped();
  // The link reports its pairing window closed.
  void pairingClosed();

  // The link text with the value of its "secret" parameter masked, for the log.
  static std::string maskedLink(const std::string& link);
  // The devices "--remove-device" names.
  static std::vector<zuzoze::PairedPeer> matching(const std::vector<zuzoze::PairedPeer>& devices,
                                                  const std::string& option);

 signals:
  void changed();
  void requestReceived();

 private:
  // By value: callers may pass an element of the list these change.
  void dismiss(zuzoze::PairRequest request);
  bool pending(const zuzoze::PairRequest& request) const;
  void answer(zuzoze::PairRequest request, bool approve);
  void setPairedDevices(std::vector<zuzoze::PairedPeer> devices);
  zuzoze::PairedDeviceManaging* manager() const;
  template <class T>
  void follow(const std::shared_ptr<zuzoze::AsyncStream<T>>& stream, std::function<void(T)> onValue);

  After after_;
  PairingPromptPort* prompt_ = nullptr;
  std::shared_ptr<zuzoze::HostLink> link_;
  std::shared_ptr<bool> linkAlive_;
  std::optional<std::string> pairingLink_;
  std::vector<zuzoze::PairRequest> pairRequests_;
  std::int64_t pairRequestSerial_ = 0;
  std::vector<zuzoze::PairedPeer> pairedDevices_;
  std::optional<std::string> hostDeviceID_;
  std::optional<std::string> identityPlace_;
};

}  // namespace vzhost
