#include "kit/input/ClickCounter.h"

#include <cmath>

namespace zuzoze {

int ClickCounter::press(double x, double y, double at) {
  const bool continues = last_ && at - last_->at <= interval_ && std::abs(x - last_->x) <= slop_ &&
                         std::abs(y - last_->y) <= slop_;
  count_ = continues ? count_ + 1 : 1;
  last_ = Press{x, y, at};
  return count_;
}

}  // namespace zuzoze
