#pragma once
// An in-memory KeychainBackend for tests, which can also act as a locked store, as none at
// all, or as one that answers but stores nothing.
#include <map>
#include <mutex>
#include <utility>

#include "kit/link/KeychainStore.h"

namespace zuzoze {

class FakeKeychainBackend final : public KeychainBackend {
 public:
  enum class Mode {
    open,
    locked,     // its items read as `locked`, absent ones as not found; writes fail
    absent,     // no store answers: reads `failed`, writes fail
    readOnly,   // reads answer, writes fail (a store that cannot make its collection)
  };
  void setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  void setLocked(bool locked) { setMode(locked ? Mode::locked : Mode::open); }
  std::size_t itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  Lookup read(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::absent) return {Status::failed, {}};
    auto it = items_.find({service, account});
    if (it == items_.end()) return {Status::notFound, {}};
    if (mode_ == Mode::locked) return {Status::locked, {}};
    return {Status::found, it->second};
  }
  bool write(const std::string& service, const std::string& account, ByteView data) override {
    std::lock_guard lock(mutex_);
    if (mode_ != Mode::open) return false;
    items_[{service, account}] = Bytes(data.begin(), data.end());
    return true;
  }
  void remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::open) items_.erase({service, account});
  }

 private:
  mutable std::mutex mutex_;
  Mode mode_ = Mode::open;
  std::map<std::pair<std::string, std::string>, Bytes> items_;
};

}  // namespace zuzoze
