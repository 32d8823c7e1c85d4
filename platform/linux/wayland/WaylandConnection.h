#pragma once
// A desktop object's one connection to the compositor of WAYLAND_DISPLAY (its WaylandLink), opened
// at first use and shared by whichever of its parts needs the seat, the outputs or the data device. Each user speaks through a
// queue of its own (WaylandQueue): its objects' events are dispatched only on the thread that
// waits on that queue, so none waits on another's dispatch. A connection the compositor ended
// stays broken for those who hold it (each sees the error) and the next queue opened gets a fresh
// one.
//
// Threads: any; one WaylandQueue is one thread's at a time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct wl_display;
struct wl_event_queue;
struct wl_interface;
struct wl_proxy;

namespace platform::wayland {

class WaylandConnection;
class WaylandQueue;

// The connection its holders share: opened at the first queue, made again at the next one after the
// compositor ended it. Kept by each part that opens queues on it, for as long as it may.
class WaylandLink {
 public:
  // A queue of the caller's own on the connection; null when no compositor answers.
  std::unique_ptr<WaylandQueue> open();

 private:
  std::mutex lock_;
  std::shared_ptr<WaylandConnection> current_;
};

// A global the compositor offers: its name for binding, its interface and highest version.
struct WaylandGlobal {
  std::uint32_t name = 0;
  std::string interface;
  std::uint32_t version = 0;
};

class WaylandQueue {
 public:
  ~WaylandQueue();  // the caller's objects on it are destroyed first
  WaylandQueue(const WaylandQueue&) = delete;
  WaylandQueue& operator=(const WaylandQueue&) = delete;

  wl_display* display() const;
  // The compositor's globals now (one round trip of the connection's own registry within the time
  // left); nullopt when it broke or did not answer.
  std::optional<std::vector<WaylandGlobal>> globals(std::chrono::steady_clock::time_point deadline);
  // Binds `global` at `version` at most (its own, if lower); its events come on this queue.
  template <class T>
  T* bind(const WaylandGlobal& global, const wl_interface& interface, std::uint32_t version) {
    return reinterpret_cast<T*>(bindProxy(global, interface, version));
  }
  // Sends what was asked and dispatches this queue's events until the compositor has answered
  // everything asked before; false when it broke or the time ran out.
  bool roundTrip(std::chrono::steady_clock::time_point deadline);
  // Waits up to `timeout` for the compositor (or for a byte on `wake`, when given, which is left to
  // the caller to read) and dispatches this queue's events; false once the connection broke.
  bool dispatch(std::chrono::milliseconds timeout, int wake = -1);
  // The compositor ended this connection, or broke it.
  bool broken() const;

 private:
  friend class WaylandLink;
  explicit WaylandQueue(std::shared_ptr<WaylandConnection> connection);
  wl_proxy* bindProxy(const WaylandGlobal& global, const wl_interface& interface, std::uint32_t version);

  std::shared_ptr<WaylandConnection> connection_;
  wl_event_queue* queue_;
};

// A thread that watches over a link's connection: `once` is one connection's life, run again
// `pause` after it ended, until the owner goes. stopping() turns true then (a watch looks at it
// after each dispatch); the destructor cuts the pause short and joins.
class ConnectionWatch {
 public:
  ConnectionWatch(std::chrono::milliseconds pause, std::function<void()> once);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;
  bool stopping() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

// One round trip on `queue` (null: the connection's default queue) within the time left: false
// when the compositor broke or did not answer.
bool roundTripQueue(wl_display* display, wl_event_queue* queue, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::wayland
