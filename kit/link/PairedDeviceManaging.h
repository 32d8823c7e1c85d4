#pragma once
// Offered by host links that keep a list of paired devices (test with dynamic_cast).
#include <memory>
#include <string>
#include <vector>

#include "kit/link/AsyncStream.h"
#include "kit/link/LinkRecords.h"

namespace zuzoze {

class PairedDeviceManaging {
 public:
  virtual ~PairedDeviceManaging() = default;

  virtual std::string hostDeviceID() const = 0;
  virtual std::vector<PairedPeer> pairedDevices() const = 0;
  // One whole list per change; keeps the 4 newest lists not taken.
  virtual std::shared_ptr<AsyncStream<std::vector<PairedPeer>>> pairedDeviceChanges() const = 0;
  virtual void removePairedDevice(const std::string& id) = 0;
};

}  // namespace zuzoze
