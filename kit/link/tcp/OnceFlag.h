#pragma once
// Lets exactly one of several racing completions act: the first `claim` wins.
#include <mutex>

namespace zuzoze {

class OnceFlag {
 public:
  bool claim() {
    std::lock_guard lock(mutex_);
    const bool first = !claimed_;
    claimed_ = true;
    return first;
  }

 private:
  std::mutex mutex_;
  bool claimed_ = false;
};

}  // namespace zuzoze
