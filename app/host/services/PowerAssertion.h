#pragma once
// Keeping the computer (and its display) awake while something needs it, and telling
// the power manager that a local user is active when client input arrives.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/SessionControl.h"

namespace vzhost {

class PowerAssertion {
 public:
  // display: the computer and its display stay awake; system: the computer stays awake.
  enum class Kind { display, system };
  // How an inhibition is taken (the platform's by default; tests pass a fake).
  using Take = std::function<std::unique_ptr<platform::PowerInhibit>(platform::PowerInhibit::Kind,
                                                                      const std::string& reason, std::string* status)>;

  explicit PowerAssertion(Kind kind, Take take = &platform::PowerInhibit::take);
  ~PowerAssertion();  // ends a held assertion
  PowerAssertion(const PowerAssertion&) = delete;
  PowerAssertion& operator=(const PowerAssertion&) = delete;

  // Takes the assertion unless one is held; `reason` is what the power manager shows.
  void begin(const std::string& reason);
  // Releases a held assertion.
  void end();
  bool held() const;
  Kind kind() const { return kind_; }

 private:
  void endLocked();
  const Kind kind_;
  Take take_;
  mutable std::mutex lock_;
  std::unique_ptr<platform::PowerInhibit> assertion_;
};

// Declares local user activity at most once every 3 seconds, however much input arrives.
// Callable from any thread.
class UserActivity {
 public:
  using Uptime = std::function<double()>;  // seconds on a monotonic clock
  using Declare = std::function<std::optional<std::string>()>;  // an error text on failure

  UserActivity(Uptime uptime, Declare declare);
  // The process-wide one, on the platform's clock and power manager.
  static UserActivity& shared();

  void declare();

 private:
  std::mutex lock_;
  Uptime uptime_;
  Declare declare_;
  double lastDeclared_ = 0;
  bool declaredOnce_ = false;
};

// Seconds since an arbitrary start on the monotonic clock.
double uptimeSeconds();

}  // namespace vzhost
