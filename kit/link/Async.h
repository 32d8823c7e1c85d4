#pragma once
// The result of an asynchronous link operation (`start`, `sendControl`, `connect` …).
//
// A `Promise` is settled once, from any thread; its `Async` is read by the caller:
//   - a worker thread blocks in `get()` (which rethrows a failure, usually a
//     `LinkError`) or waits with `waitFor`;
//   - an event loop registers `onComplete`, whose callback runs on the thread
//     that settles the promise (or at once, on the caller's thread, when it is
//     already settled) and must only schedule work onto the loop.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zuzoze {

template <class T>
class Promise;

template <class T>
class Async {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;
    std::vector<std::function<void()>> callbacks;
  };

 public:
  static Async ready() requires std::is_void_v<T> {
    Promise<T> p;
    p.resolve();
    return p.async();
  }
  static Async ready(Value v) requires(!std::is_void_v<T>) {
    Promise<T> p;
    p.resolve(std::move(v));
    return p.async();
  }
  static Async failed(std::exception_ptr e) {
    Promise<T> p;
    p.reject(std::move(e));
    return p.async();
  }
  template <class E>
  static Async failed(E e) {
    return failed(std::make_exception_ptr(std::move(e)));
  }

  bool isReady() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
  }

  // Blocks until settled; returns the value or rethrows the failure. May be
  // called more than once.
  T get() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

  // The failure, or null on success; blocks until settled.
  std::exception_ptr error() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
    return state_->error;
  }

  void onComplete(std::function<void(const Async&)> callback) const {
    Async self = *this;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->done) {
        state_->callbacks.push_back([self, callback] { callback(self); });
        return;
      }
    }
    callback(self);
  }

 private:
  friend class Promise<T>;
  explicit Async(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <class T>
class Promise {
  using State = typename Async<T>::State;

 public:
  Promise() : state_(std::make_shared<State>()) {}

  Async<T> async() const { return Async<T>(state_); }

  // Each returns false when the promise was already settled (the value is dropped).
  template <class U = T>
  bool resolve() requires std::is_void_v<U> {
    return settle([](State& s) { s.value.emplace(); });
  }
  template <class U = T>
  bool resolve(U v) requires(!std::is_void_v<U>) {
    return settle([&](State& s) { s.value.emplace(std::move(v)); });
  }
  bool reject(std::exception_ptr e) {
    return settle([&](State& s) { s.error = std::move(e); });
  }
  template <class E>
  bool reject(E e) {
    return reject(std::make_exception_ptr(std::move(e)));
  }

 private:
  template <class Set>
  bool settle(Set&& set) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->done) return false;
      state_->done = true;
      set(*state_);
      callbacks.swap(state_->callbacks);
    }
    state_->cv.notify_all();
    for (auto& c : callbacks) c();
    return true;
  }

  std::shared_ptr<State> state_;
};

}  // namespace zuzoze
