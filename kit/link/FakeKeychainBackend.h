#pragma once
// An in-memory KeychainBackend for tests, which can also act as a locked store, as none at
// all, or as one that answers but stores nothing.
#include <mutex>

#include "kit/link/KeychainStore.h"

namespace zuzoze {

class FakeKeychainBackend final : public MemoryKeychainBackend {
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
    const Mode mode = current();
    if (mode == Mode::absent) return {Status::failed, {}};
    auto found = MemoryKeychainBackend::read(service, account);
    if (found.status == Status::found && mode == Mode::locked) return {Status::locked, {}};
    return found;
  }
  bool write(const std::string& service, const std::string& account, ByteView data) override {
    return current() == Mode::open && MemoryKeychainBackend::write(service, account, data);
  }
  void remove(const std::string& service, const std::string& account) override {
    if (current() == Mode::open) MemoryKeychainBackend::remove(service, account);
  }

 private:
  Mode current() const {
    std::lock_guard lock(mutex_);
    return mode_;
  }
  Mode mode_ = Mode::open;
};

}  // namespace zuzoze
