#pragma once
// A recording stand-in for PenTablet: every report it was given, in order.
#include <mutex>
#include <vector>

#include "platform/PenTablet.h"

namespace platform {

class FakePenTablet final : public PenTablet {
 public:
  struct Log {
    std::mutex lock;
    std::vector<PenReport> reports;
    std::vector<PenReport> take() {
      std::lock_guard g(lock);
      return std::exchange(reports, {});
    }
  };
  explicit FakePenTablet(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void post(const PenReport& report) override {
    std::lock_guard g(log_->lock);
    log_->reports.push_back(report);
  }

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace platform
