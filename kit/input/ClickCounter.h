#pragma once
// Gives presses their click count (1, 2, 3 ...) where the events carry none.
// Times are seconds on the caller's clock, so tests pass their own.
#include <optional>

namespace zuzoze {

class ClickCounter {
 public:
  ClickCounter(double interval, double slop) : interval_(interval), slop_(slop) {}

  // The press's click count: one more than the previous press's when it came
  // within `interval` and within `slop` on each axis (bounds inclusive), else 1.
  int press(double x, double y, double at);

  int count() const { return count_; }

 private:
  struct Press {
    double x;
    double y;
    double at;
  };
  double interval_;
  double slop_;
  std::optional<Press> last_;
  int count_ = 1;
};

}  // namespace zuzoze
