#include "platform/linux/wayland/WaylandOutput.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace platform::wayland {

namespace {

// The compositor's words are outside input: text is copied only when present, sizes checked by
// whoever uses them.
std::string text(const char* s) { return s ? std::string(s, ::strnlen(s, 256)) : std::string(); }

const wl_output_listener outputListener{
    [](void* d, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*, int32_t transform) {
      auto* o = static_cast<WaylandOutput*>(d);
      o->x = x, o->y = y, o->transform = transform;
    },
    [](void* d, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
      if (flags & WL_OUTPUT_MODE_CURRENT) static_cast<WaylandOutput*>(d)->modeW = w, static_cast<WaylandOutput*>(d)->modeH = h;
    },
    [](void*, wl_output*) {},
    [](void* d, wl_output*, int32_t factor) { static_cast<WaylandOutput*>(d)->scale = std::max(1, factor); },
    [](void* d, wl_output*, const char* name) { static_cast<WaylandOutput*>(d)->name = text(name); },
    [](void* d, wl_output*, const char* about) { static_cast<WaylandOutput*>(d)->description = text(about); },
};

const zxdg_output_v1_listener xdgListener{
    [](void* d, zxdg_output_v1*, int32_t x, int32_t y) { static_cast<WaylandOutput*>(d)->logicalPlace = std::pair{x, y}; },
    [](void* d, zxdg_output_v1*, int32_t w, int32_t h) { static_cast<WaylandOutput*>(d)->logicalSize = std::pair{w, h}; },
    [](void*, zxdg_output_v1*) {},
    [](void* d, zxdg_output_v1*, const char* name) { static_cast<WaylandOutput*>(d)->xdgName = text(name); },
    [](void* d, zxdg_output_v1*, const char* about) { static_cast<WaylandOutput*>(d)->xdgDescription = text(about); },
};

}  // namespace

WaylandOutput::~WaylandOutput() {
  if (xdg) zxdg_output_v1_destroy(xdg);
  if (output && wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
    wl_output_release(output);
  else if (output)
    wl_output_destroy(output);
}

void WaylandOutput::listen(wl_output* bound, zxdg_output_manager_v1* manager) {
  output = bound;
  wl_output_add_listener(output, &outputListener, this);
  if (!manager) return;
  xdg = zxdg_output_manager_v1_get_xdg_output(manager, output);
  zxdg_output_v1_add_listener(xdg, &xdgListener, this);
}

std::pair<int, int> WaylandOutput::pixels() const {
  const bool turned = transform % 2 == 1;
  return turned ? std::pair{modeH, modeW} : std::pair{modeW, modeH};
}

WaylandOutput::Frame WaylandOutput::frame() const {
  const auto [w, h] = pixels();
  Frame f{x, y, w / scale, h / scale};
  if (logicalPlace) f.x = logicalPlace->first, f.y = logicalPlace->second;
  if (logicalSize) f.width = logicalSize->first, f.height = logicalSize->second;
  return f;
}

}  // namespace platform::wayland
