#include "app/host/services/PowerAssertion.h"

#include <chrono>

#include "app/host/common/HostLog.h"

namespace vzhost {

double uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

PowerAssertion::PowerAssertion(Kind kind, Take take) : kind_(kind), take_(std::move(take)) {}

PowerAssertion::~PowerAssertion() {
  std::lock_guard g(lock_);
  endLocked();
}

void PowerAssertion::begin(const std::string& reason) {
  std::lock_guard g(lock_);
  if (assertion_) return;
  std::string status;
  assertion_ = take_(kind_ == Kind::display ? platform::PowerInhibit::Kind::display : platform::PowerInhibit::Kind::system,
                     reason, &status);
  if (assertion_)
    hostLog("power: keeping the " + std::string(kind_ == Kind::display ? "computer and display" : "computer") + " awake (" +
            reason + ")");
  else
    hostLog("power: assertion failed (" + status + ")");
}

void PowerAssertion::end() {
  std::lock_guard g(lock_);
  endLocked();
}

void PowerAssertion::endLocked() {
  if (!assertion_) return;
  assertion_.reset();
  hostLog("power: " + std::string(kind_ == Kind::display ? "display" : "system") + " assertion released");
}

bool PowerAssertion::held() const {
  std::lock_guard g(lock_);
  return assertion_ != nullptr;
}

UserActivity::UserActivity(Uptime uptime, Declare declare) : uptime_(std::move(uptime)), declare_(std::move(declare)) {}

UserActivity& UserActivity::shared() {
  static UserActivity* instance = new UserActivity(&uptimeSeconds, [] { return platform::declareUserActivity(); });
  return *instance;
}

void UserActivity::declare() {
  std::lock_guard g(lock_);
  double now = uptime_();
  if (declaredOnce_ && now - lastDeclared_ < 3) return;
  lastDeclared_ = now;
  declaredOnce_ = true;
  if (auto error = declare_()) hostLog("power: declaring user activity failed (" + *error + ")");
}

}  // namespace vzhost
