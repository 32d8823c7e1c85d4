#pragma once
// Locks the login session and tells whether it is locked. The privacy covers lock the
// session when the last covered session ends and when the host quits.
#include <functional>
#include <optional>
#include <string>

#include "platform/SessionControl.h"

namespace vzhost {

class SessionLock {
 public:
  // What the lock needs of the system; `platform()` is the real one, tests pass fakes.
  struct System {
    std::function<bool()> isLocked;
    std::function<platform::LockRequest()> requestLock;
    std::function<std::optional<std::string>()> sleepDisplays;
    std::function<double()> uptime;           // seconds, monotonic
    std::function<void(double)> sleep;        // blocks the calling thread for the seconds given
    static System platform();
  };

  explicit SessionLock(System system = System::platform());

  bool isLocked() const { return system_.isLocked(); }
  // Asks for the lock and waits up to 3 seconds for it, blocking the calling thread;
  // whether the session is locked. Meant for the moment of quitting.
  bool lockNow();
  // The same on the main thread without blocking it: `done` gets the answer there.
  void lock(std::function<void(bool)> done);

 private:
  bool ask();
  bool report();
  System system_;
};

}  // namespace vzhost
