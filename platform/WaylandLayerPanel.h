#pragma once
// A small surface of the client's own that the compositor keeps above every window, full-screen
// ones too, at a place the client chooses on one of its outputs: the wlr layer-shell protocol,
// which KWin and wlroots compositors (sway) offer and GNOME does not. It shows the pixels it is
// given, never takes the keyboard, and reports the pointer over it. Made on the toolkit's
// connection (the raw `wl_display*`; outputs are `wl_output*`), so its events arrive with the
// toolkit's.
//
// Threads: main thread only, the thread that dispatches the connection's default queue, where
// every callback below runs.
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class WaylandLayerPanel {
 public:
  enum class Corner { topLeft, topRight, bottomLeft, bottomRight };
  struct PointerEvent {
    enum class Kind { enter, leave, motion, press, release } kind;
    double x = 0, y = 0;  // surface-local, in surface units
    std::uint32_t timeMs = 0;
  };

  virtual ~WaylandLayerPanel() = default;
  // Null without a display, or when the compositor lacks the layer shell or shared memory.
  static std::unique_ptr<WaylandLayerPanel> open(void* wlDisplay);

  // Where the panel goes on `wlOutput` (null: the compositor's choice): `margin` inside a corner
  // of the area the output's panels and bars leave free, or at `x`, `y` from the output's top
  // left, over anything there. Applied at once while shown, else at the next show().
  virtual void placeAtCorner(void* wlOutput, Corner corner, int margin) = 0;
  virtual void placeAt(void* wlOutput, int x, int y) = 0;
  // Shows the picture, or replaces the one shown: premultiplied 32-bit ARGB words (a QImage's
  // ARGB32_Premultiplied), `width` x `height` surface units. The pixels are copied.
  virtual void show(const std::uint8_t* pixels, int width, int height, int stride) = 0;
  virtual void hide() = 0;

  std::function<void(const PointerEvent&)> onPointer;
  // The compositor took it down (its output went away); the next show() puts it up again.
  std::function<void()> onClosed;
};

}  // namespace platform
