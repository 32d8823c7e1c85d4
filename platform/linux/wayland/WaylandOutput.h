#pragma once
// One of the compositor's outputs as a client of it learns it: wl_output's place, mode, scale and
// names, with zxdg_output_v1's logical place, size and names where the compositor offers them.
// Its events come on the queue it was bound on, and only that queue's thread touches it.
#include <optional>
#include <string>
#include <utility>

struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace platform::wayland {

struct WaylandOutput {
  WaylandOutput() = default;
  WaylandOutput(const WaylandOutput&) = delete;
  WaylandOutput& operator=(const WaylandOutput&) = delete;
  ~WaylandOutput();  // lets the compositor go of the output (the connection outlives it)

  // Listens to `bound`, and to its logical description where `manager` is given.
  void listen(wl_output* bound, zxdg_output_manager_v1* manager);

  // Its mode as it shows it (turned); finer than its logical size on a scaled output.
  std::pair<int, int> pixels() const;
  // Its place and size on the desktop, in logical pixels: the logical description's where told,
  // else the place wl_output gives and the mode turned and divided by the scale.
  struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Frame frame() const;

  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name, xdgName, description, xdgDescription;
  int x = 0, y = 0, modeW = 0, modeH = 0, scale = 1, transform = 0;
  std::optional<std::pair<int, int>> logicalPlace, logicalSize;
};

}  // namespace platform::wayland
