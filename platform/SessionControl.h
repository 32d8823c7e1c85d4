#pragma once
// The login session and power management as the host uses them: whether the
// screen is locked, locking it, keeping the computer (and its display) awake and
// declaring user activity. On Linux: org.freedesktop.ScreenSaver on the session
// bus, login1 on the system bus, the X screen saver, and `xset dpms force off`.
#include <memory>
#include <optional>
#include <string>

namespace platform {

// True only when a screen locker (ScreenSaver.GetActive) or login1 (the session's
// LockedHint) says the session is locked; false when neither can be asked.
bool screenLocked();

// The outcome of asking for the lock.
struct LockRequest {
  bool available = false;  // a screen locker or login1 took the request
  std::string refusal;     // the service's error when it answered with one; empty otherwise
};
// Asks the session's screen locker to lock now (ScreenSaver.Lock, else login1
// Session.Lock); returns without waiting for the lock.
LockRequest requestLock();

// Starts `xset dpms force off` without waiting for it; the error text when it cannot be started.
std::optional<std::string> sleepDisplays();

// A held request to stay awake; released when the object goes away.
class PowerInhibit {
 public:
  enum class Kind { display, system };
  virtual ~PowerInhibit() = default;
  // Takes an inhibition; nothing (and the reason in `status`) when no mechanism took it.
  static std::unique_ptr<PowerInhibit> take(Kind kind, const std::string& reason, std::string* status);
};

// Tells the screen saver and idle timers that a local user is active; the error
// text when no mechanism could be told.
std::optional<std::string> declareUserActivity();

}  // namespace platform
