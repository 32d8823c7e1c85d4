// The seat's keymap over a connection of our own: bind the seat, ask for its keyboard, read the
// keymap it sends (bounded in time and size), and list what its keys type.
#include "platform/linux/wayland/SeatKeymap.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/Handles.h"
#include "platform/linux/wayland/CompositorOutputs.h"

namespace platform::wayland {

namespace {

// A keymap larger than this is no keymap a compositor sends.
constexpr std::uint32_t kLargestKeymap = 1 << 22;

struct Seat {
  wl_seat* seat = nullptr;
  std::optional<std::string> keymap;
};

const wl_keyboard_listener keyboardListener{
    [](void* d, wl_keyboard*, uint32_t format, int32_t descriptor, uint32_t size) {
      const base::UniqueFd fd(descriptor);
      if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size <= kLargestKeymap) {
        if (void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0); map != MAP_FAILED) {
          const char* text = static_cast<const char*>(map);
          static_cast<Seat*>(d)->keymap = std::string(text, ::strnlen(text, size));
          ::munmap(map, size);
        }
      }
    },
    [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, int32_t, int32_t) {},
};

const wl_registry_listener registryListener{
    [](void* d, wl_registry* registry, uint32_t id, const char* iface, uint32_t version) {
      auto* s = static_cast<Seat*>(d);
      if (iface && std::strcmp(iface, wl_seat_interface.name) == 0 && !s->seat)
        s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, std::min(version, 5u)));
    },
    [](void*, wl_registry*, uint32_t) {},
};

std::set<std::uint32_t> keysymsOf(const std::string& text) {
  std::set<std::uint32_t> out;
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

}  // namespace

std::optional<std::set<std::uint32_t>> layoutKeysyms(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_ptr<wl_display, void (*)(wl_display*)> display(wl_display_connect(nullptr), wl_display_disconnect);
  if (!display) return std::nullopt;
  Seat s;
  wl_registry* registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(registry, &registryListener, &s);
  wl_keyboard* keyboard = nullptr;
  if (roundTrip(display.get(), deadline) && s.seat) {
    keyboard = wl_seat_get_keyboard(s.seat);
    wl_keyboard_add_listener(keyboard, &keyboardListener, &s);
    roundTrip(display.get(), deadline);
  }
  if (keyboard) wl_keyboard_destroy(keyboard);
  if (s.seat) wl_seat_destroy(s.seat);
  wl_registry_destroy(registry);
  if (!s.keymap) return std::nullopt;
  auto syms = keysymsOf(*s.keymap);
  if (syms.empty()) return std::nullopt;
  return syms;
}

std::uint32_t namedKeysym(char32_t cp) { return xkb_utf32_to_keysym(std::uint32_t(cp)); }

}  // namespace platform::wayland
