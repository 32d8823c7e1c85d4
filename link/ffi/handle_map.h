#pragma once
// Objects behind u64 handles, each handle a counted (strong) reference; 0 is never issued.
// Both halves keep their handle maps this way: the library for its objects and pending
// operations, the bindings for callback objects and suspended calls. Thread-safe; the lock is
// held only for the map operation itself.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace derurid::ffi {

template <class T>
class HandleMap {
 public:
  std::uint64_t insert(std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    const auto h = ++counter_;
    items_.emplace(h, std::move(v));
    return h;
  }
  std::shared_ptr<T> get(std::uint64_t h) const {
    std::lock_guard lk(mu_);
    auto it = items_.find(h);
    return it == items_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> take(std::uint64_t h) {
    std::lock_guard lk(mu_);
    auto it = items_.find(h);
    if (it == items_.end()) return nullptr;
    auto v = std::move(it->second);
    items_.erase(it);
    return v;
  }
  // A further handle to the same object; 0 for an unknown handle.
  std::uint64_t clone(std::uint64_t h) {
    std::lock_guard lk(mu_);
    auto it = items_.find(h);
    if (it == items_.end()) return 0;
    const auto n = ++counter_;
    items_.emplace(n, it->second);
    return n;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t counter_ = 0;
  std::map<std::uint64_t, std::shared_ptr<T>> items_;
};

}  // namespace derurid::ffi
