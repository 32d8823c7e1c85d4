#pragma once
// Who listens to a grant's start and end, for the portal session: its parts, the made monitors,
// the clipboards and the focus watches. Forgotten all at once when those who listened go, a call
// under way waited for, so that nothing told after reaches a part that went.
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform::wayland {

class GrantListeners {
 public:
  ~GrantListeners() { forget(); }

  void onStart(std::function<void()> started) {
    std::lock_guard g(lock_);
    if (!forgotten_) started_.push_back(std::move(started));
  }
  // Kept while it says true.
  void onEnd(std::function<bool()> ended) {
    std::lock_guard g(lock_);
    if (!forgotten_) ended_.push_back(std::move(ended));
  }

  // On a thread of their own: whoever started the grant must not wait for them.
  void started() {
    std::lock_guard g(lock_);
    if (forgotten_ || started_.empty()) return;
    ++calling_;
    std::thread([this, started = started_] {
      for (const auto& f : started) f();
      done();
    }).detach();
  }

  // On this thread: those who hold something of the ended grant let it go.
  void ended() {
    std::vector<std::function<bool()>> listeners;
    {
      std::lock_guard g(lock_);
      if (forgotten_) return;
      listeners = std::exchange(ended_, {});
      ++calling_;
    }
    std::vector<std::function<bool()>> kept;
    for (auto& f : listeners)
      if (f()) kept.push_back(std::move(f));
    {
      std::lock_guard g(lock_);
      if (!forgotten_) {
        kept.insert(kept.end(), std::make_move_iterator(ended_.begin()), std::make_move_iterator(ended_.end()));
        ended_ = std::move(kept);
      }
    }
    done();
  }

  // None is called from now on, and none is being called on return.
  void forget() {
    std::unique_lock g(lock_);
    forgotten_ = true;
    started_.clear();
    ended_.clear();
    idle_.wait(g, [&] { return calling_ == 0; });
  }

 private:
  void done() {
    std::lock_guard g(lock_);
    if (--calling_ == 0) idle_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable idle_;
  std::vector<std::function<void()>> started_;
  std::vector<std::function<bool()>> ended_;
  bool forgotten_ = false;
  int calling_ = 0;  // calls under way
};

}  // namespace platform::wayland
