#pragma once
// A thread-safe stream with many producers and exactly one reader: the shape of
// every stream a link hands out (session events, incoming sessions, status).
//
// Threads: `yield` and `finish` may be called from any thread (the links call
// them from their network threads). The one reader consumes in whichever way
// suits its thread:
//   - a worker thread blocks in `next()` (or `next(timeout)`);
//   - an event loop (the Qt main thread) sets `setNotify` to post itself a wake-up
//     and then drains with `tryNext()` on its own thread.
// The notify callback runs on the producing thread, outside the stream's lock,
// after each yield and once at the finish; it must only schedule work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zuzoze {

template <class T>
class AsyncStream {
 public:
  // keepNewest 0: buffers without limit; otherwise keeps only the newest
  // `keepNewest` values the reader has not taken (older ones are dropped). `weigh`, when
  // given, gives each value's weight for `pendingWeight`.
  static std::shared_ptr<AsyncStream> make(std::size_t keepNewest = 0,
                                           std::function<std::size_t(const T&)> weigh = {}) {
    return std::shared_ptr<AsyncStream>(new AsyncStream(keepNewest, std::move(weigh)));
  }

  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;

  // Producer side. A yield after `finish` is ignored.
  void yield(T value) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      pushLocked(std::move(value));
      notify = notify_;
    }
    ready_.notify_one();
    if (notify) notify();
  }

  // Puts `last` and ends the stream in one step: a reader that has taken `last` sees the
  // stream ended. Ignored after `finish`.
  void finishWith(T last) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      pushLocked(std::move(last));
      finished_ = true;
      notify = notify_;
    }
    ready_.notify_all();
    if (notify) notify();
  }

  // Ends the stream: the reader gets what is buffered, then the end.
  void finish() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      notify = notify_;
    }
    ready_.notify_all();
    if (notify) notify();
  }

  // Reader side. Blocks until a value arrives; nothing once the stream has ended
  // and every value was taken.
  std::optional<T> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || finished_; });
    return popLocked();
  }

  // As `next`, but gives nothing when the timeout passes first (see `isDone`).
  template <class Rep, class Period>
  std::optional<T> next(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || finished_; });
    return popLocked();
  }

  // Never blocks.
  std::optional<T> tryNext() {
    std::lock_guard lock(mutex_);
    return popLocked();
  }

  // The stream has ended and every value was taken.
  bool isDone() const {
    std::lock_guard lock(mutex_);
    return finished_ && items_.empty();
  }

  // Values waiting for the reader.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // The summed weight of the values waiting for the reader (0 without `weigh`).
  std::size_t pendingWeight() const {
    std::lock_guard lock(mutex_);
    return weight_;
  }

  // Installs the wake-up callback (see the top of this file); called at once
  // when values are already waiting or the stream has ended.
  void setNotify(std::function<void()> notify) {
    bool now;
    {
      std::lock_guard lock(mutex_);
      notify_ = notify;
      now = !items_.empty() || finished_;
    }
    if (now && notify) notify();
  }

 private:
  AsyncStream(std::size_t keepNewest, std::function<std::size_t(const T&)> weigh)
      : keepNewest_(keepNewest), weigh_(std::move(weigh)) {}

  void pushLocked(T value) {
    if (weigh_) weight_ += weigh_(value);
    items_.push_back(std::move(value));
    if (keepNewest_ != 0 && items_.size() > keepNewest_) popLocked();
  }

  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    if (weigh_) weight_ -= weigh_(*v);
    return v;
  }

  const std::size_t keepNewest_;
  const std::function<std::size_t(const T&)> weigh_;
  std::size_t weight_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool finished_ = false;
  std::function<void()> notify_;
};

}  // namespace zuzoze
