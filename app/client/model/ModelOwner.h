#pragma once
// What the model's parts (connecting, the extra displays) may change of the model that owns
// them, beside its public face: the screen, the start view's message, the current session, the
// saved hosts read again, the main view told to leave, timed work, and what a wake uses of this
// computer. The model implements it privately and hands it only to its parts.
//
// Threads: main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/link/WakePlan.h"

namespace vzclient {

class PlimSession;

// Which screen the client window shows.
struct ModelScreen {
  enum class Kind { pairing, connecting, waiting, start, session };
  Kind kind = Kind::start;
  std::string value;  // the code, the host's name or the waiting text
  bool operator==(const ModelScreen&) const = default;
  std::string description() const;
};

class ModelOwner {
 public:
  virtual void setScreen(ModelScreen screen) = 0;
  virtual void setMessage(std::optional<std::string> message) = 0;
  // None drops the current session (it is not closed here).
  virtual void setSession(std::shared_ptr<PlimSession> session) = 0;
  // The saved hosts from the store again, and the shortcuts that list them.
  virtual void refreshHosts() = 0;
  // Tells the main session view to leave its session.
  virtual void leaveView() = 0;
  // Runs `work` after `seconds` on the model's clock, unless the model is gone by then.
  virtual void later(double seconds, std::function<void()> work) = 0;
  // The application is quitting: nothing reconnects.
  virtual bool quitting() const = 0;
  virtual std::vector<zuzoze::IPv4Interface> interfaces() const = 0;
  virtual const zuzoze::WakePlan::Senders& wakeSenders() const = 0;

 protected:
  ~ModelOwner() = default;
};

}  // namespace vzclient
