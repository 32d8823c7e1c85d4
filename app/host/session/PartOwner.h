#pragma once
// What every part of a session (its services, its stream) asks of the session that owns it.
#include <memory>

#include "kit/protocol/ControlMessage.h"

namespace vzhost {

class PartOwner {
 public:
  virtual ~PartOwner() = default;
  // Queues a control message for the client.
  virtual void send(const zuzoze::ControlMessage& message) = 0;
  // Tells the host controller that what the status shows changed; waits for the main actor.
  virtual void changed() = 0;
  // The owner, or null once it is going: a thread of the part holds it while it works.
  virtual std::shared_ptr<void> keep() = 0;
};

}  // namespace vzhost
