#pragma once
// The thread an injector's inputs are posted on: its session's input worker, learnt when the
// session hands the injector to the worker. Until then nothing is known and the check passes:
// whoever drives the injector by hand (the self-tests, tests) is its only caller. Once known it
// stays, so a session's input that takes another way stops a development build
// (VZ_ON_SEQUENCE, base/ThreadRole.h).
#include <atomic>
#include <thread>

namespace vzhost {

class InputThread {
 public:
  void set(std::thread::id id) { id_.store(id); }
  bool onSequence() const {
    const auto id = id_.load();
    return id == std::thread::id() || id == std::this_thread::get_id();
  }

 private:
  std::atomic<std::thread::id> id_{};
};

}  // namespace vzhost
