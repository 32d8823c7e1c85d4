// One registry for the whole connection, read on a queue of its own whenever someone asks for the
// globals: a registry per user would stay with the compositor until the connection closes, and a
// short-lived user (the outputs' read) comes often.
#include "platform/linux/wayland/WaylandConnection.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform::wayland {

namespace {

int prepareRead(wl_display* d, wl_event_queue* q) {
  return q ? wl_display_prepare_read_queue(d, q) : wl_display_prepare_read(d);
}
int dispatchPending(wl_display* d, wl_event_queue* q) {
  return q ? wl_display_dispatch_queue_pending(d, q) : wl_display_dispatch_pending(d);
}

// One turn of the read that several threads share: whoever reads the socket sorts the events into
// their queues and wakes the others, each of which dispatches only its own. False once broken.
bool waitAndDispatch(wl_display* d, wl_event_queue* q, int timeoutMs, int wake) {
  if (prepareRead(d, q) != 0) return dispatchPending(d, q) >= 0;
  // A full socket (EAGAIN) sends on the next turn; a broken one shows in the read.
  wl_display_flush(d);
  pollfd p[2] = {{wl_display_get_fd(d), POLLIN, 0}, {wake, POLLIN, 0}};
  const int n = ::poll(p, wake >= 0 ? 2 : 1, timeoutMs);
  if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
    if (wl_display_read_events(d) < 0) return false;
  } else {
    wl_display_cancel_read(d);
  }
  return dispatchPending(d, q) >= 0;
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return int(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

}  // namespace

class WaylandConnection {
 public:
  // A new connection to the compositor of WAYLAND_DISPLAY; null when none answers.
  static std::shared_ptr<WaylandConnection> connect() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return nullptr;
    return std::shared_ptr<WaylandConnection>(new WaylandConnection(display));
  }

  ~WaylandConnection() {
    wl_registry_destroy(registry_);
    wl_event_queue_destroy(queue_);
    wl_display_disconnect(display_);
  }

  wl_display* display() const { return display_; }

  bool broken() const {
    if (wl_display_get_error(display_) != 0) return true;
    // Nobody may be reading: a compositor that went shows as the socket's hang-up.
    pollfd p{wl_display_get_fd(display_), 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
  }

  std::optional<std::vector<WaylandGlobal>> globals(std::chrono::steady_clock::time_point deadline) {
    // Another's listing counts against this one's time, never beyond it.
    std::unique_lock g(lock_, deadline);
    if (!g.owns_lock() || !roundTripQueue(display_, queue_, deadline)) return std::nullopt;
    return globals_;
  }

  wl_proxy* bind(wl_event_queue* queue, const WaylandGlobal& global, const wl_interface& interface,
                 std::uint32_t version) {
    auto* wrapper = static_cast<wl_registry*>(wl_proxy_create_wrapper(registry_));
    if (!wrapper) return nullptr;
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    auto* bound = wl_registry_bind(wrapper, global.name, &interface, std::min(version, global.version));
    wl_proxy_wrapper_destroy(wrapper);
    return static_cast<wl_proxy*>(bound);
  }

 private:
  explicit WaylandConnection(wl_display* display) : display_(display), queue_(wl_display_create_queue(display)) {
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue_);
    registry_ = wl_display_get_registry(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
    wl_registry_add_listener(registry_, &registryListener, this);
  }

  static const wl_registry_listener registryListener;

  wl_display* display_;
  wl_event_queue* queue_;  // the registry's
  wl_registry* registry_ = nullptr;
  std::timed_mutex lock_;  // one dispatcher of the registry's queue at a time
  std::vector<WaylandGlobal> globals_;
};

const wl_registry_listener WaylandConnection::registryListener{
    [](void* d, wl_registry*, std::uint32_t name, const char* iface, std::uint32_t version) {
      auto& globals = static_cast<WaylandConnection*>(d)->globals_;
      // A compositor's list is short; one without end is not kept whole.
      if (iface && globals.size() < 4096) globals.push_back({name, std::string(iface, ::strnlen(iface, 256)), version});
    },
    [](void* d, wl_registry*, std::uint32_t name) {
      auto& globals = static_cast<WaylandConnection*>(d)->globals_;
      std::erase_if(globals, [&](const WaylandGlobal& g) { return g.name == name; });
    },
};

bool roundTripQueue(wl_display* display, wl_event_queue* queue, std::chrono::steady_clock::time_point deadline) {
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  if (!wrapper) return false;
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_callback* sync = wl_display_sync(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  if (!sync) return false;
  bool done = false;
  static const wl_callback_listener doneListener{[](void* d, wl_callback*, uint32_t) { *static_cast<bool*>(d) = true; }};
  wl_callback_add_listener(sync, &doneListener, &done);
  for (bool alive = true; !done && alive;) {
    const int left = millisecondsUntil(deadline);
    if (left <= 0) break;
    alive = waitAndDispatch(display, queue, left, -1);
  }
  wl_callback_destroy(sync);
  return done;
}

WaylandQueue::WaylandQueue(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)), queue_(wl_display_create_queue(connection_->display())) {}

WaylandQueue::~WaylandQueue() { wl_event_queue_destroy(queue_); }

std::unique_ptr<WaylandQueue> WaylandLink::open() {
  std::lock_guard g(lock_);
  // Whoever still holds a broken one closes it when done.
  if (!current_ || current_->broken()) current_ = WaylandConnection::connect();
  if (!current_) return nullptr;
  return std::unique_ptr<WaylandQueue>(new WaylandQueue(current_));
}

wl_display* WaylandQueue::display() const { return connection_->display(); }

std::optional<std::vector<WaylandGlobal>> WaylandQueue::globals(std::chrono::steady_clock::time_point deadline) {
  return connection_->globals(deadline);
}

wl_proxy* WaylandQueue::bindProxy(const WaylandGlobal& global, const wl_interface& interface, std::uint32_t version) {
  return connection_->bind(queue_, global, interface, version);
}

bool WaylandQueue::roundTrip(std::chrono::steady_clock::time_point deadline) {
  return roundTripQueue(display(), queue_, deadline);
}

bool WaylandQueue::dispatch(std::chrono::milliseconds timeout, int wake) {
  return waitAndDispatch(display(), queue_, int(std::max<std::chrono::milliseconds::rep>(timeout.count(), -1)), wake);
}

bool WaylandQueue::broken() const { return connection_->broken(); }

ConnectionWatch::ConnectionWatch(std::chrono::milliseconds pause, std::function<void()> once)
    : thread_([this, pause, once = std::move(once)] {
        while (!stopping()) {
          once();
          std::unique_lock l(lock_);
          stopped_.wait_for(l, pause, [&] { return stop_; });
        }
      }) {}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard g(lock_);
    stop_ = true;
  }
  stopped_.notify_all();
  thread_.join();
}

bool ConnectionWatch::stopping() const {
  std::lock_guard g(lock_);
  return stop_;
}

}  // namespace platform::wayland
