#pragma once
// A clipboard in memory: what a test puts there, under the types it names.
#include <mutex>

#include "platform/Clipboard.h"

namespace platform {

class FakeClipboard final : public Clipboard {
 public:
  // Another program copies: the count grows, the content changes.
  void copy(std::optional<std::string> text, std::vector<std::string> types = {"UTF8_STRING"}) {
    std::lock_guard g(lock_);
    ++count_;
    text_ = std::move(text);
    types_ = std::move(types);
  }
  int reads() {
    std::lock_guard g(lock_);
    return reads_;
  }

  std::int64_t changeCount() override {
    std::lock_guard g(lock_);
    return count_;
  }
  std::vector<std::string> types() override {
    std::lock_guard g(lock_);
    ++reads_;
    return types_;
  }
  std::optional<std::string> text() override {
    std::lock_guard g(lock_);
    ++reads_;
    return text_;
  }
  void setText(const std::string& text) override { copy(text); }

 private:
  std::mutex lock_;
  std::int64_t count_ = 0;
  int reads_ = 0;
  std::optional<std::string> text_;
  std::vector<std::string> types_;
};

}  // namespace platform
