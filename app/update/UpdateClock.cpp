#include "app/update/UpdateClock.h"

#include <QSocketNotifier>

#include "platform/BootTimer.h"

namespace vzupdate {

namespace {
class SystemClock final : public UpdateClock {
 public:
  SystemClock() : notifier_(timer_.fd(), QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] {
      timer_.acknowledge();
      notifier_.setEnabled(false);
      if (auto done = std::exchange(done_, nullptr)) done();
    });
    notifier_.setEnabled(false);
  }

  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }

  void wait(std::chrono::seconds duration, std::function<void()> done) override {
    done_ = std::move(done);
    timer_.arm(duration);
    notifier_.setEnabled(true);
  }

 private:
  platform::BootTimer timer_;
  QSocketNotifier notifier_;
  std::function<void()> done_;
};
}  // namespace

std::shared_ptr<UpdateClock> systemUpdateClock() { return std::make_shared<SystemClock>(); }

}  // namespace vzupdate
