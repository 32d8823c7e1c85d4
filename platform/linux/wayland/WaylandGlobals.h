#pragma once
// Binding a Wayland connection's globals beside the toolkit that owns the connection.
// Threads: the thread that dispatches the connection's default queue.
#include <wayland-client.h>

#include <vector>

namespace platform::wayland {

// Lists the globals to `listener` on a queue of its own, so that binding them dispatches none of
// the toolkit's events, with `rounds` round trips (the globals, then what binding them asked); then
// moves what `bound` names (null entries skipped) to the default queue, where the toolkit
// dispatches, so their events arrive on its thread like its own. False when the compositor did
// not answer.
template <class Bound>
bool bindGlobals(wl_display* display, const wl_registry_listener& listener, void* data, int rounds, Bound bound) {
  wl_event_queue* queue = wl_display_create_queue(display);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_registry* registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  wl_registry_add_listener(registry, &listener, data);
  bool answered = true;
  for (int i = 0; i < rounds && answered; ++i) answered = wl_display_roundtrip_queue(display, queue) >= 0;
  wl_registry_destroy(registry);
  for (wl_proxy* proxy : bound())
    if (proxy) wl_proxy_set_queue(proxy, nullptr);
  wl_event_queue_destroy(queue);
  return answered;
}

template <class... T>
std::vector<wl_proxy*> proxies(T*... p) {
  return {reinterpret_cast<wl_proxy*>(p)...};
}

}  // namespace platform::wayland
