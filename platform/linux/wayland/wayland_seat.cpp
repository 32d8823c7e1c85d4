#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/ThreadRole.h"
#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"
#include "platform/WaylandSeat.h"
#include "platform/linux/wayland/WaylandGlobals.h"
#include "pointer-constraints-unstable-v1-client-protocol.h"
#include "relative-pointer-unstable-v1-client-protocol.h"

namespace platform {

namespace {

template <typename T, void (*destroy)(T*)>
struct Proxy {
  T* p = nullptr;
  Proxy() = default;
  explicit Proxy(T* v) : p(v) {}
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  ~Proxy() {
    if (p) destroy(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

void releasePointer(wl_pointer* p) {
  if (wl_pointer_get_version(p) >= WL_POINTER_RELEASE_SINCE_VERSION)
    wl_pointer_release(p);
  else
    wl_pointer_destroy(p);
}

// What the seat has now: a pointer taken while it has none stays dead.
struct SeatState {
  std::uint32_t capabilities = 0;
};

void capabilities(void* data, wl_seat*, std::uint32_t caps) { static_cast<SeatState*>(data)->capabilities = caps; }
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener{capabilities, seatName};

struct Globals {
  std::unique_ptr<SeatState> state = std::make_unique<SeatState>();
  wl_seat* seat = nullptr;
  std::uint32_t seatVersion = 0;
  zwp_keyboard_shortcuts_inhibit_manager_v1* inhibit = nullptr;
  zwp_pointer_constraints_v1* constraints = nullptr;
  zwp_relative_pointer_manager_v1* relative = nullptr;
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto& g = *static_cast<Globals*>(data);
  if (!g.seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    g.seatVersion = std::min<std::uint32_t>(version, 5);
    g.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, g.seatVersion));
    wl_seat_add_listener(g.seat, &seatListener, g.state.get());
  } else if (!g.inhibit && std::strcmp(interface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) == 0) {
    g.inhibit = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
  } else if (!g.constraints && std::strcmp(interface, zwp_pointer_constraints_v1_interface.name) == 0) {
    g.constraints = static_cast<zwp_pointer_constraints_v1*>(
        wl_registry_bind(registry, name, &zwp_pointer_constraints_v1_interface, 1));
  } else if (!g.relative && std::strcmp(interface, zwp_relative_pointer_manager_v1_interface.name) == 0) {
    g.relative = static_cast<zwp_relative_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_relative_pointer_manager_v1_interface, 1));
  }
}

void globalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener registryListener{global, globalRemove};

class Inhibit final : public WaylandSeat::Request {
 public:
  Inhibit(zwp_keyboard_shortcuts_inhibitor_v1* inhibitor, std::function<void(bool)> answer)
      : inhibitor_(inhibitor), answer_(std::move(answer)) {
    zwp_keyboard_shortcuts_inhibitor_v1_add_listener(inhibitor_.get(), &listener, this);
  }

 private:
  static void active(void* self, zwp_keyboard_shortcuts_inhibitor_v1*) { static_cast<Inhibit*>(self)->answer_(true); }
  static void inactive(void* self, zwp_keyboard_shortcuts_inhibitor_v1*) {
    static_cast<Inhibit*>(self)->answer_(false);
  }
  static constexpr zwp_keyboard_shortcuts_inhibitor_v1_listener listener{active, inactive};

  Proxy<zwp_keyboard_shortcuts_inhibitor_v1, zwp_keyboard_shortcuts_inhibitor_v1_destroy> inhibitor_;
  std::function<void(bool)> answer_;
};

class Lock final : public WaylandSeat::Request {
 public:
  Lock(wl_pointer* pointer, zwp_relative_pointer_v1* relative, zwp_locked_pointer_v1* lock,
       std::function<void(double, double)> motion, std::function<void(bool)> locked)
      : pointer_(pointer), relative_(relative), lock_(lock), motion_(std::move(motion)), locked_(std::move(locked)) {
    zwp_relative_pointer_v1_add_listener(relative_.get(), &relativeListener, this);
    zwp_locked_pointer_v1_add_listener(lock_.get(), &lockListener, this);
  }

 private:
  static void relativeMotion(void* self, zwp_relative_pointer_v1*, std::uint32_t, std::uint32_t, wl_fixed_t dx,
                             wl_fixed_t dy, wl_fixed_t, wl_fixed_t) {
    auto* l = static_cast<Lock*>(self);
    if (l->isLocked_) l->motion_(wl_fixed_to_double(dx), wl_fixed_to_double(dy));
  }
  static void lockedEvent(void* self, zwp_locked_pointer_v1*) {
    auto* l = static_cast<Lock*>(self);
    l->isLocked_ = true;
    l->locked_(true);
  }
  static void unlockedEvent(void* self, zwp_locked_pointer_v1*) {
    auto* l = static_cast<Lock*>(self);
    l->isLocked_ = false;
    l->locked_(false);
  }
  static constexpr zwp_relative_pointer_v1_listener relativeListener{relativeMotion};
  static constexpr zwp_locked_pointer_v1_listener lockListener{lockedEvent, unlockedEvent};

  // The lock and the relative pointer go before the pointer they were made from.
  Proxy<wl_pointer, releasePointer> pointer_;
  Proxy<zwp_relative_pointer_v1, zwp_relative_pointer_v1_destroy> relative_;
  Proxy<zwp_locked_pointer_v1, zwp_locked_pointer_v1_destroy> lock_;
  std::function<void(double, double)> motion_;
  std::function<void(bool)> locked_;
  bool isLocked_ = false;
};

class Seat final : public WaylandSeat {
 public:
  explicit Seat(Globals& g)
      : state_(std::move(g.state)),
        seat_(g.seat),
        inhibit_(g.inhibit),
        constraints_(g.constraints),
        relative_(g.relative) {}

  bool offersShortcutsInhibit() const override { return bool(inhibit_); }
  bool offersPointerLock() const override { return constraints_ && relative_; }

  std::unique_ptr<Request> inhibitShortcuts(void* surface, std::function<void(bool)> answer) override {
    VZ_MAIN_THREAD();
    if (!inhibit_ || !surface) return nullptr;
    auto* inhibitor = zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(
        inhibit_.get(), static_cast<wl_surface*>(surface), seat_.get());
    return std::make_unique<Inhibit>(inhibitor, std::move(answer));
  }

  std::unique_ptr<Request> lockPointer(void* surface, std::function<void(double, double)> motion,
                                       std::function<void(bool)> locked) override {
    VZ_MAIN_THREAD();
    if (!offersPointerLock() || !surface || !(state_->capabilities & WL_SEAT_CAPABILITY_POINTER)) return nullptr;
    // A pointer of our own on the seat: its plain events go unheard (no listener), only its
    // relative motion is read.
    auto* pointer = wl_seat_get_pointer(seat_.get());
    auto* relative = zwp_relative_pointer_manager_v1_get_relative_pointer(relative_.get(), pointer);
    auto* lock = zwp_pointer_constraints_v1_lock_pointer(constraints_.get(), static_cast<wl_surface*>(surface), pointer,
                                                         nullptr, ZWP_POINTER_CONSTRAINTS_V1_LIFETIME_PERSISTENT);
    return std::make_unique<Lock>(pointer, relative, lock, std::move(motion), std::move(locked));
  }

 private:
  std::unique_ptr<SeatState> state_;  // the seat's listener's, outlives it
  Proxy<wl_seat, wl_seat_destroy> seat_;
  Proxy<zwp_keyboard_shortcuts_inhibit_manager_v1, zwp_keyboard_shortcuts_inhibit_manager_v1_destroy> inhibit_;
  Proxy<zwp_pointer_constraints_v1, zwp_pointer_constraints_v1_destroy> constraints_;
  Proxy<zwp_relative_pointer_manager_v1, zwp_relative_pointer_manager_v1_destroy> relative_;
};

}  // namespace

std::unique_ptr<WaylandSeat> WaylandSeat::open(void* handle) {
  VZ_MAIN_THREAD();
  auto* display = static_cast<wl_display*>(handle);
  if (!display) return nullptr;
  Globals g;
  // The globals, then the seat's capabilities.
  const bool answered = wayland::bindGlobals(display, registryListener, &g, 2, [&] {
    return wayland::proxies(g.seat, g.inhibit, g.constraints, g.relative);
  });
  auto seat = std::make_unique<Seat>(g);
  if (!answered || !g.seat) return nullptr;
  return seat;
}

}  // namespace platform
