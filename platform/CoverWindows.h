#pragma once
// Opaque black windows over parts of the screen that no window manager moves, decorates or
// hides (override-redirect on X11), kept above every other window. The privacy covers use
// them; one object owns its own connection and is used from one thread (the main thread).
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class CoverWindows {
 public:
  virtual ~CoverWindows() = default;
  // Null when the display cannot be opened (`display` empty: $DISPLAY).
  static std::unique_ptr<CoverWindows> open(const std::string& display = {});

  // A new cover at the rectangle (root-window pixels), not yet shown; its window id, 0 on failure.
  virtual std::uint32_t create(int x, int y, int width, int height) = 0;
  virtual void move(std::uint32_t id, int x, int y, int width, int height) = 0;
  // Shows the cover above every other window.
  virtual void show(std::uint32_t id) = 0;
  virtual void close(std::uint32_t id) = 0;

  // The connection's descriptor: readable when the server has news for pump().
  virtual int fd() const = 0;
  // Reads what the server sent: raises the shown covers again when another window came above
  // them; true when the screen's monitors or size changed since the last call.
  virtual bool pump() = 0;
};

}  // namespace platform
