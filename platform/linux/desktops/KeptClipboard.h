#pragma once
// The one clipboard a desktop object hands out: opened at the first call that finds one and kept
// from then on, so that text it took stays offered after its user is gone. Any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Clipboard.h"

namespace platform::desktops {

class KeptClipboard {
 public:
  // `open` is asked again while it finds none; `why` then says why (may be null).
  std::shared_ptr<Clipboard> get(const std::function<std::shared_ptr<Clipboard>(std::string* why)>& open,
                                 std::string* why) {
    std::lock_guard g(lock_);
    if (kept_) return kept_;
    std::string none;
    kept_ = open(&none);
    if (!kept_ && why) *why = none.empty() ? "the display cannot be opened" : none;
    return kept_;
  }

 private:
  std::mutex lock_;
  std::shared_ptr<Clipboard> kept_;
};

}  // namespace platform::desktops
