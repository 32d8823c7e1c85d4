#pragma once
// An in-memory KeychainBackend for tests, which can also act as a locked store.
#include <map>
#include <mutex>
#include <utility>

#include "kit/link/KeychainStore.h"

namespace zuzoze {

class FakeKeychainBackend final : public KeychainBackend {
 public:
  // While locked, reads report `failed` and writes fail.
  void setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
  }
  std::size_t itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  Lookup read(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (locked_) return {Status::failed, {}};
    auto it = items_.find({service, account});
    if (it == items_.end()) return {Status::notFound, {}};
    return {Status::found, it->second};
  }
  bool write(const std::string& service, const std::string& account, ByteView data) override {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    items_[{service, account}] = Bytes(data.begin(), data.end());
    return true;
  }
  void remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (!locked_) items_.erase({service, account});
  }

 private:
  mutable std::mutex mutex_;
  bool locked_ = false;
  std::map<std::pair<std::string, std::string>, Bytes> items_;
};

}  // namespace zuzoze
