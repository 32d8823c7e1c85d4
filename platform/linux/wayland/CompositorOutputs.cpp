// The compositor's outputs on a queue of our own: bind every wl_output and, where offered, the
// xdg-output manager, then wait (bounded) until both have told their state.
#include "platform/linux/wayland/CompositorOutputs.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>

#include "platform/linux/wayland/KdeOutputOrder.h"
#include "platform/linux/wayland/MonitorLayout.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/wayland/WaylandOutput.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace platform::wayland {

bool roundTrip(wl_display* display, std::chrono::steady_clock::time_point deadline) {
  return roundTripQueue(display, nullptr, deadline);
}

std::vector<CompositorOutput> compositorOutputs(WaylandLink& link, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto queue = link.open();
  if (!queue) return {};
  const auto globals = queue->globals(deadline);
  if (!globals) return {};
  std::vector<std::unique_ptr<WaylandOutput>> outputs;
  std::vector<wl_output*> bound;
  zxdg_output_manager_v1* manager = nullptr;
  KdeOutputOrder order;  // destroyed before the queue it rides on
  for (const auto& g : *globals) {
    if (order.bind(*queue, g)) continue;
    if (g.interface == wl_output_interface.name)
      bound.push_back(queue->bind<wl_output>(g, wl_output_interface, 4));
    else if (g.interface == zxdg_output_manager_v1_interface.name && !manager)
      manager = queue->bind<zxdg_output_manager_v1>(g, zxdg_output_manager_v1_interface, 3);
  }
  for (wl_output* b : bound) {
    outputs.push_back(std::make_unique<WaylandOutput>());
    outputs.back()->listen(b, manager);
  }
  const bool told = queue->roundTrip(deadline);
  std::vector<CompositorOutput> out;
  for (const auto& o : outputs) {
    CompositorOutput c;
    c.name = o->xdgName.empty() ? o->name : o->xdgName;
    c.description = o->description.empty() ? o->xdgDescription : o->description;
    std::tie(c.pixelWidth, c.pixelHeight) = o->pixels();
    const auto f = o->frame();
    c.x = f.x, c.y = f.y, c.width = f.width, c.height = f.height;
    c.primary = !c.name.empty() && c.name == order.primary();
    if (c.width > 0 && c.height > 0 && c.width <= 1 << 16 && c.height <= 1 << 16) out.push_back(c);
  }
  outputs.clear();
  if (manager) zxdg_output_manager_v1_destroy(manager);
  return told ? out : std::vector<CompositorOutput>{};
}

void placeStreams(std::vector<PortalStream>& streams, const std::vector<CompositorOutput>& outputs) {
  auto fits = [](const CompositorOutput& o, const PortalStream& s) {
    return (o.width == s.width && o.height == s.height) ||
           (o.pixelWidth > 0 && o.pixelWidth == s.width && o.pixelHeight == s.height);
  };
  auto at = [&](const PortalStream& s) {
    return std::find_if(outputs.begin(), outputs.end(),
                        [&](const CompositorOutput& o) { return o.x == s.x && o.y == s.y && fits(o, s); });
  };
  bool ownPlaces = true;
  for (std::size_t i = 0; i < streams.size() && ownPlaces; ++i) {
    ownPlaces = at(streams[i]) != outputs.end();
    for (std::size_t j = 0; j < i && ownPlaces; ++j)
      ownPlaces = std::pair{streams[i].x, streams[i].y} != std::pair{streams[j].x, streams[j].y};
  }
  std::vector<bool> taken(outputs.size());
  for (auto& s : streams) {
    std::size_t k = 0;
    if (ownPlaces) {
      k = std::size_t(at(s) - outputs.begin());
    } else {
      while (k < outputs.size() && (taken[k] || !fits(outputs[k], s))) ++k;
      if (k == outputs.size()) continue;
    }
    taken[k] = true;
    s.x = outputs[k].x, s.y = outputs[k].y, s.width = outputs[k].width, s.height = outputs[k].height;
    if (s.monitor.empty()) s.monitor = outputs[k].name;
  }
}

MonitorLayout layoutOf(const std::vector<CompositorOutput>& outputs) {
  MonitorLayout layout;
  for (const auto& o : outputs) {
    layout.connectors.push_back(o.name);
    layout.places.push_back({{o.x, o.y}, o.name});
    if (o.primary) layout.primary = o.name;
    // KWin describes a virtual output by its empty make and model (" "): the connector's name
    // serves then, as the desktop's display settings show it.
    const auto first = o.description.find_first_not_of(" \t");
    if (first != std::string::npos)
      layout.titles[o.name] = o.description.substr(first, o.description.find_last_not_of(" \t") - first + 1);
    else if (!o.name.empty())
      layout.titles[o.name] = o.name;
  }
  return layout;
}

}  // namespace platform::wayland
