#include "platform/WaylandLayerPanel.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "base/Handles.h"
#include "base/ThreadRole.h"
#include "platform/linux/wayland/WaylandGlobals.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace platform {

// Named: the library compiles in batches, where another file's unnamed helpers may share names.
namespace layerpanel {

// What the seat has, heard from its binding on: the compositor tells it once, right after the
// bind, and an event that comes before anyone listens is lost (then the panel never gets a pointer
// and no click reaches it).
struct SeatCaps {
  std::uint32_t caps = 0;
  std::function<void(std::uint32_t)> changed;
};

const wl_seat_listener seatListener{
    [](void* data, wl_seat*, std::uint32_t caps) {
      auto& seat = *static_cast<SeatCaps*>(data);
      seat.caps = caps;
      if (seat.changed) seat.changed(caps);
    },
    [](void*, wl_seat*, const char*) {},
};

struct Globals {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  zwlr_layer_shell_v1* layers = nullptr;
  wl_seat* seat = nullptr;
  std::unique_ptr<SeatCaps> seatCaps;
};

const wl_registry_listener registryListener{
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
      auto& g = *static_cast<Globals*>(data);
      auto bind = [&](const wl_interface& i, std::uint32_t highest) {
        return wl_registry_bind(registry, name, &i, std::min(version, highest));
      };
      if (!g.compositor && std::strcmp(interface, wl_compositor_interface.name) == 0)
        g.compositor = static_cast<wl_compositor*>(bind(wl_compositor_interface, 4));
      else if (!g.shm && std::strcmp(interface, wl_shm_interface.name) == 0)
        g.shm = static_cast<wl_shm*>(bind(wl_shm_interface, 1));
      else if (!g.layers && std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0)
        g.layers = static_cast<zwlr_layer_shell_v1*>(bind(zwlr_layer_shell_v1_interface, 3));
      // Version 3 at most: the pointer then sends only the events listened to below.
      else if (!g.seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
        g.seat = static_cast<wl_seat*>(bind(wl_seat_interface, 3));
        g.seatCaps = std::make_unique<SeatCaps>();
        wl_seat_add_listener(g.seat, &seatListener, g.seatCaps.get());
      }
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

// One picture in shared memory; the compositor hands it back when it has taken what it needs.
struct Buffer {
  wl_buffer* buffer = nullptr;
  void* data = nullptr;
  std::size_t size = 0;
  bool released = false;
  ~Buffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (data) ::munmap(data, size);
  }
};

class LayerPanel final : public WaylandLayerPanel {
 public:
  explicit LayerPanel(Globals& g)
      : compositor_(g.compositor), shm_(g.shm), layers_(g.layers), seat_(g.seat), seatCaps_(std::move(g.seatCaps)) {
    if (!seatCaps_) return;
    seatCaps_->changed = [this](std::uint32_t caps) { capabilities(caps); };
    if (seatCaps_->caps) capabilities(seatCaps_->caps);
  }

  ~LayerPanel() override {
    takeDown();
    buffers_.clear();
    dropPointer();
    if (seat_) wl_seat_destroy(seat_);
    if (zwlr_layer_shell_v1_get_version(layers_) >= ZWLR_LAYER_SHELL_V1_DESTROY_SINCE_VERSION)
      zwlr_layer_shell_v1_destroy(layers_);
    else
      wl_proxy_destroy(reinterpret_cast<wl_proxy*>(layers_));
    wl_shm_destroy(shm_);
    wl_compositor_destroy(compositor_);
  }

  void placeAtCorner(void* output, Corner corner, int margin) override {
    VZ_MAIN_THREAD();
    const bool top = corner == Corner::topLeft || corner == Corner::topRight;
    const bool left = corner == Corner::topLeft || corner == Corner::bottomLeft;
    const std::uint32_t anchor = (top ? ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP : ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM) |
                                 (left ? ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT : ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    place({static_cast<wl_output*>(output), anchor, margin, margin, margin, margin, 0});
  }

  void placeAt(void* output, int x, int y) override {
    VZ_MAIN_THREAD();
    // From the output's very corner, whatever bars hold: the margins are then the place itself.
    const std::uint32_t anchor = ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT;
    place({static_cast<wl_output*>(output), anchor, y, 0, 0, x, -1});
  }

  void show(const std::uint8_t* pixels, int width, int height, int stride) override {
    VZ_MAIN_THREAD();
    if (!pixels || width <= 0 || height <= 0 || stride < width * 4) return;
    auto buffer = makeBuffer(width, height);
    if (!buffer) return;
    for (int y = 0; y < height; ++y)
      std::memcpy(static_cast<std::uint8_t*>(buffer->data) + std::size_t(y) * std::size_t(width) * 4,
                  pixels + std::size_t(y) * std::size_t(stride), std::size_t(width) * 4);
    if (pending_) pending_->released = true;  // never attached: nothing waits for it
    pending_ = buffer;
    pendingSize_ = {width, height};
    sweep();
    if (!layer_) putUp();
    else if (configured_) present();
  }

  void hide() override {
    VZ_MAIN_THREAD();
    takeDown();
  }

 private:
  struct Place {
    wl_output* output = nullptr;
    std::uint32_t anchor = 0;
    int top = 0, right = 0, bottom = 0, left = 0;
    int zone = 0;
  };

  void place(const Place& p) {
    const bool newOutput = p.output != place_.output;
    place_ = p;
    if (!layer_) return;
    // The output is chosen when the surface is made: another output needs another surface.
    if (newOutput) {
      takeDown();
      if (current_) {
        pending_ = current_;
        putUp();
      }
      return;
    }
    applyPlace();
    if (configured_) wl_surface_commit(surface_);
  }

  void applyPlace() {
    zwlr_layer_surface_v1_set_anchor(layer_, place_.anchor);
    zwlr_layer_surface_v1_set_margin(layer_, place_.top, place_.right, place_.bottom, place_.left);
    zwlr_layer_surface_v1_set_exclusive_zone(layer_, place_.zone);
  }

  // A new surface in the overlay layer, set up and committed bare: the compositor answers with
  // a configure, after which the picture may go up.
  void putUp() {
    surface_ = wl_compositor_create_surface(compositor_);
    layer_ = zwlr_layer_shell_v1_get_layer_surface(layers_, surface_, place_.output,
                                                   ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "vuzorud-panel");
    zwlr_layer_surface_v1_add_listener(layer_, &layerListener, this);
    zwlr_layer_surface_v1_set_size(layer_, std::uint32_t(pendingSize_.first), std::uint32_t(pendingSize_.second));
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer_, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    applyPlace();
    configured_ = false;
    wl_surface_commit(surface_);
  }

  void present() {
    if (!pending_) return;
    if (pendingSize_ != shownSize_) {
      zwlr_layer_surface_v1_set_size(layer_, std::uint32_t(pendingSize_.first), std::uint32_t(pendingSize_.second));
      shownSize_ = pendingSize_;
    }
    wl_surface_attach(surface_, pending_->buffer, 0, 0);
    wl_surface_damage(surface_, 0, 0, pendingSize_.first, pendingSize_.second);
    wl_surface_commit(surface_);
    current_ = std::move(pending_);
    pending_.reset();
    sweep();
  }

  void takeDown() {
    if (layer_) zwlr_layer_surface_v1_destroy(layer_);
    if (surface_) wl_surface_destroy(surface_);
    layer_ = nullptr;
    surface_ = nullptr;
    configured_ = false;
    shownSize_ = {0, 0};
    inside_ = false;
  }

  std::shared_ptr<Buffer> makeBuffer(int width, int height) {
    const std::size_t stride = std::size_t(width) * 4, size = stride * std::size_t(height);
    base::UniqueFd fd(::memfd_create("vuzorud-panel", MFD_CLOEXEC));
    if (!fd || ::ftruncate(fd.get(), off_t(size)) != 0) return nullptr;
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return nullptr;
    auto buffer = std::make_shared<Buffer>();
    buffer->data = data;
    buffer->size = size;
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd.get(), int(size));
    buffer->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, int(stride), WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    // Kept until the compositor lets it go; dropped then unless it is still to be shown.
    buffers_.push_back(buffer);
    wl_buffer_add_listener(buffer->buffer, &bufferListener, this);
    return buffer;
  }

  void released(wl_buffer* b) {
    for (auto& kept : buffers_)
      if (kept->buffer == b) kept->released = true;
    sweep();
  }

  void sweep() {
    std::erase_if(buffers_, [&](const std::shared_ptr<Buffer>& kept) {
      return kept->released && kept != pending_ && kept != current_;
    });
  }

  void dropPointer() {
    if (!pointer_) return;
    if (wl_pointer_get_version(pointer_) >= WL_POINTER_RELEASE_SINCE_VERSION) wl_pointer_release(pointer_);
    else wl_pointer_destroy(pointer_);
    pointer_ = nullptr;
    inside_ = false;
  }

  void configured(std::uint32_t serial) {
    zwlr_layer_surface_v1_ack_configure(layer_, serial);
    configured_ = true;
    if (!pending_ && current_) pending_ = current_;
    present();
  }

  void closed() {
    takeDown();
    if (onClosed) onClosed();
  }

  void capabilities(std::uint32_t caps) {
    const bool has = caps & WL_SEAT_CAPABILITY_POINTER;
    if (has && !pointer_) {
      pointer_ = wl_seat_get_pointer(seat_);
      wl_pointer_add_listener(pointer_, &pointerListener, this);
    } else if (!has) {
      dropPointer();
    }
  }

  // The seat's pointer hears every surface of this connection; only this panel's are told.
  void pointer(PointerEvent::Kind kind, double x, double y, std::uint32_t time) {
    if (kind == PointerEvent::Kind::enter) inside_ = true;
    else if (!inside_) return;
    if (kind == PointerEvent::Kind::leave) inside_ = false;
    if (kind == PointerEvent::Kind::enter || kind == PointerEvent::Kind::motion) at_ = {x, y};
    if (onPointer) onPointer({kind, at_.first, at_.second, time});
  }

  static const wl_pointer_listener pointerListener;
  static const zwlr_layer_surface_v1_listener layerListener;
  static const wl_buffer_listener bufferListener;

  wl_compositor* compositor_;
  wl_shm* shm_;
  zwlr_layer_shell_v1* layers_;
  wl_seat* seat_;
  std::unique_ptr<SeatCaps> seatCaps_;  // the seat's listener's, outlives the seat
  wl_pointer* pointer_ = nullptr;
  wl_surface* surface_ = nullptr;
  zwlr_layer_surface_v1* layer_ = nullptr;
  bool configured_ = false;
  Place place_;
  std::list<std::shared_ptr<Buffer>> buffers_;
  std::shared_ptr<Buffer> pending_, current_;
  std::pair<int, int> pendingSize_{0, 0}, shownSize_{0, 0};
  bool inside_ = false;
  std::pair<double, double> at_{0, 0};
};

LayerPanel* self(void* data) { return static_cast<LayerPanel*>(data); }

}  // namespace layerpanel

using layerpanel::LayerPanel;
using layerpanel::self;

const wl_pointer_listener LayerPanel::pointerListener{
    [](void* data, wl_pointer*, std::uint32_t, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
      if (surface && surface == self(data)->surface_)
        self(data)->pointer(PointerEvent::Kind::enter, wl_fixed_to_double(x), wl_fixed_to_double(y), 0);
    },
    [](void* data, wl_pointer*, std::uint32_t, wl_surface* surface) {
      if (surface && surface == self(data)->surface_) self(data)->pointer(PointerEvent::Kind::leave, 0, 0, 0);
    },
    [](void* data, wl_pointer*, std::uint32_t time, wl_fixed_t x, wl_fixed_t y) {
      self(data)->pointer(PointerEvent::Kind::motion, wl_fixed_to_double(x), wl_fixed_to_double(y), time);
    },
    [](void* data, wl_pointer*, std::uint32_t, std::uint32_t time, std::uint32_t button, std::uint32_t state) {
      if (button != BTN_LEFT) return;
      self(data)->pointer(state == WL_POINTER_BUTTON_STATE_PRESSED ? PointerEvent::Kind::press
                                                                  : PointerEvent::Kind::release,
                          0, 0, time);
    },
    [](void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {},
    nullptr, nullptr, nullptr, nullptr, nullptr,  // since versions 5 and 8: never bound
};

const zwlr_layer_surface_v1_listener LayerPanel::layerListener{
    [](void* data, zwlr_layer_surface_v1*, std::uint32_t serial, std::uint32_t, std::uint32_t) {
      self(data)->configured(serial);
    },
    [](void* data, zwlr_layer_surface_v1*) { self(data)->closed(); },
};

const wl_buffer_listener LayerPanel::bufferListener{
    [](void* data, wl_buffer* buffer) { self(data)->released(buffer); },
};

std::unique_ptr<WaylandLayerPanel> WaylandLayerPanel::open(void* handle) {
  VZ_MAIN_THREAD();
  auto* display = static_cast<wl_display*>(handle);
  if (!display) return nullptr;
  layerpanel::Globals g;
  // The globals, then the seat's capabilities.
  const bool answered = wayland::bindGlobals(display, layerpanel::registryListener, &g, 2,
                                             [&] { return wayland::proxies(g.compositor, g.shm, g.layers, g.seat); });
  if (answered && g.compositor && g.shm && g.layers) return std::make_unique<LayerPanel>(g);
  for (auto* proxy : wayland::proxies(g.compositor, g.shm, g.layers, g.seat))
    if (proxy) wl_proxy_destroy(proxy);
  return nullptr;
}

}  // namespace platform
