#pragma once
// The hand-over between a session's receive thread and the desktop: each input is queued, in
// arrival order, and passed on to the next sink on the worker's own thread (the session's input
// thread, which the injector behind it checks its inputs run on), so that no round trip
// to the desktop (its portal's D-Bus calls, its keyboard layout, the X server) holds up the
// session's pings, clipboard and keys. The queue is bounded: pointer motion still waiting is
// merged with the motion after it (the newest place wins, relative moves add up); past the bound
// an input is dropped, counted and said in the log (the desktop is not keeping up) — but never the
// release of a key, a button or the pen whose press went on, which would leave it held down on the
// desktop. Those few (one per key or button held) are queued past the bound.
//
// Threads: handle() and post() from any thread, never waiting for the desktop; the next sink only
// on the worker's thread; finish() from any thread but that one.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "app/host/input/InputSink.h"

namespace vzhost {

class InputWorker final : public InputSink {
 public:
  static constexpr std::size_t defaultCapacity = 1024;

  explicit InputWorker(InputSink& next, std::size_t capacity = defaultCapacity);
  ~InputWorker() override;  // finishes
  InputWorker(const InputWorker&) = delete;
  InputWorker& operator=(const InputWorker&) = delete;

  void handle(const HostInputEvent& event) override;
  // Runs `task` on the worker's thread once every input handed over before it has gone on.
  void post(std::function<void()> task);
  // Passes on what waits, then ends the thread; inputs after it are dropped.
  void finish();
  // Inputs dropped because the queue was full.
  std::size_t dropped();
  // The worker's thread, for VZ_ON_SEQUENCE (base/ThreadRole.h).
  std::thread::id id() const { return id_; }
  bool onSequence() const { return std::this_thread::get_id() == id_; }

 private:
  using Item = std::variant<HostInputEvent, std::function<void()>>;
  void run();
  bool mergedLocked(const HostInputEvent& event);
  // Something the desktop holds down: kind (key, button, pen) and code.
  using Held = std::pair<int, std::int64_t>;
  struct Press {
    Held what;
    bool down;
  };
  // What `event` presses or releases on the desktop, if anything.
  static std::optional<Press> pressOf(const HostInputEvent& event);
  void enqueue(Item item, std::optional<Press> press = std::nullopt);

  InputSink& next_;
  const std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool finishing_ = false;
  std::size_t dropped_ = 0;
  std::set<Held> held_;  // pressed with the press queued, not yet released
  std::thread thread_;  // starts once the rest is set
  // Read by the worker's thread only after an input or a task came to it, so set after it starts.
  const std::thread::id id_;
};

}  // namespace vzhost
