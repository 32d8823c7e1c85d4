// The seat's keymap on a queue and a thread of our own: bind the seat, take its keyboard once it
// has one, read every keymap it sends (bounded in size), and list what its keys type.
#include "platform/linux/wayland/SeatKeymap.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <condition_variable>
#include <thread>

#include "base/Handles.h"
#include "platform/linux/wayland/WaylandConnection.h"

namespace platform::wayland {

namespace {

// A keymap larger than this is no keymap a compositor sends.
constexpr std::uint32_t kLargestKeymap = 1 << 22;
// A connection that failed or ended, or has no seat yet, is tried again after this.
constexpr auto kReconnect = std::chrono::seconds(3);
// How long the compositor may take to list its globals.
constexpr auto kListLimit = std::chrono::seconds(5);

void releaseKeyboard(wl_keyboard* keyboard) {
  if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
    wl_keyboard_release(keyboard);
  else
    wl_keyboard_destroy(keyboard);
}

class Watcher final : public SeatKeymap {
 public:
  // Within a second of its end: the watch looks for it at each dispatch's.
  explicit Watcher(std::shared_ptr<WaylandLink> link) : link_(std::move(link)), watch_(kReconnect, [this] { watchOnce(); }) {}

  std::shared_ptr<const Keysyms> layout() override {
    std::lock_guard g(lock_);
    return layout_;
  }

 private:
  struct Connection {
    Watcher* owner = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
  };

  // One connection's life: the seat bound, its keyboard taken when it has one, each keymap read.
  void watchOnce() {
    auto queue = link_->open();
    if (!queue) return;
    const auto globals = queue->globals(std::chrono::steady_clock::now() + kListLimit);
    if (!globals) return;
    Connection c{this};
    for (const auto& g : *globals)
      if (g.interface == wl_seat_interface.name && !c.seat) {
        c.seat = queue->bind<wl_seat>(g, wl_seat_interface, 5);
        wl_seat_add_listener(c.seat, &seatListener, &c);
      }
    if (!c.seat) return;
    while (!watch_.stopping() && queue->dispatch(std::chrono::seconds(1))) {
    }
    // The connection may outlive this watch (another user's): what was taken is given back.
    if (c.keyboard) releaseKeyboard(c.keyboard);
    if (wl_seat_get_version(c.seat) >= WL_SEAT_RELEASE_SINCE_VERSION)
      wl_seat_release(c.seat);
    else
      wl_seat_destroy(c.seat);
  }

  void keymap(const std::string& text) {
    auto syms = keysymsOf(text);
    if (syms.empty()) return;  // the last good one stays
    std::lock_guard g(lock_);
    layout_ = std::make_shared<const Keysyms>(std::move(syms));
  }

  static const wl_keyboard_listener keyboardListener;
  static const wl_seat_listener seatListener;

  std::mutex lock_;
  std::shared_ptr<const Keysyms> layout_;
  const std::shared_ptr<WaylandLink> link_;
  ConnectionWatch watch_;  // last: it starts once the rest is there
};

const wl_keyboard_listener Watcher::keyboardListener{
    [](void* d, wl_keyboard*, uint32_t format, int32_t descriptor, uint32_t size) {
      const base::UniqueFd fd(descriptor);
      if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0 || size > kLargestKeymap) return;
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (map == MAP_FAILED) return;
      const char* text = static_cast<const char*>(map);
      const std::string keymap(text, ::strnlen(text, size));
      ::munmap(map, size);
      static_cast<Connection*>(d)->owner->keymap(keymap);
    },
    [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, int32_t, int32_t) {},
};

// A seat has a keyboard only once something types on it (a headless compositor's, after the
// sharing session's first key): taken when it says so, let go when it loses it.
const wl_seat_listener Watcher::seatListener{
    [](void* d, wl_seat* seat, uint32_t capabilities) {
      auto* c = static_cast<Connection*>(d);
      const bool has = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
      if (has && !c->keyboard) {
        c->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(c->keyboard, &keyboardListener, c);
      } else if (!has && c->keyboard) {
        releaseKeyboard(c->keyboard);
        c->keyboard = nullptr;
      }
    },
    [](void*, wl_seat*, const char*) {},
};

}  // namespace

std::unique_ptr<SeatKeymap> watchSeatKeymap(std::shared_ptr<WaylandLink> link) {
  return std::make_unique<Watcher>(std::move(link));
}

Keysyms keysymsOf(const std::string& text) {
  Keysyms out;
  std::unique_ptr<xkb_context, void (*)(xkb_context*)> context(xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES),
                                                               xkb_context_unref);
  if (!context) return out;
  std::unique_ptr<xkb_keymap, void (*)(xkb_keymap*)> keymap(
      xkb_keymap_new_from_buffer(context.get(), text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                 XKB_KEYMAP_COMPILE_NO_FLAGS),
      xkb_keymap_unref);
  if (!keymap) return out;
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.get()); key <= xkb_keymap_max_keycode(keymap.get()); ++key) {
    if (xkb_keymap_num_layouts_for_key(keymap.get(), key) == 0) continue;
    for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap.get(), key, 0); ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap.get(), key, 0, level, &syms);
      for (int i = 0; i < n; ++i) out.insert(syms[i]);
    }
  }
  return out;
}

std::uint32_t namedKeysym(char32_t cp) { return xkb_utf32_to_keysym(std::uint32_t(cp)); }

}  // namespace platform::wayland
