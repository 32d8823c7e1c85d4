#include "platform/linux/wayland/MutterMonitorScale.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/DBus.h"
#include "platform/linux/wayland/DisplayConfigState.h"

namespace platform::wayland {

// Named, not anonymous: the build joins this file with others that have names of their own.
namespace displayconfig {

using State = DisplayConfig;
// How long one look at the configuration may take.
constexpr int kAnswerMs = 5000;

// The layout as it is, with `connector`'s logical monitor at `scale`; temporary (method 1).
void appendConfig(DBusMessage* m, const State& s, const std::string& connector, double scale) {
  DBusMessageIter it, logicals, logical, monitors, monitor;
  dbus_message_iter_init_append(m, &it);
  std::uint32_t serial = s.serial, method = 1;
  dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &serial);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &method);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(iiduba(ssa{sv}))", &logicals);
  for (const auto& l : s.logical) {
    const bool ours = std::find(l.connectors.begin(), l.connectors.end(), connector) != l.connectors.end();
    double lscale = ours ? scale : l.scale;
    dbus_bool_t primary = l.primary;
    dbus_message_iter_open_container(&logicals, DBUS_TYPE_STRUCT, nullptr, &logical);
    dbus_message_iter_append_basic(&logical, DBUS_TYPE_INT32, &l.x);
    dbus_message_iter_append_basic(&logical, DBUS_TYPE_INT32, &l.y);
    dbus_message_iter_append_basic(&logical, DBUS_TYPE_DOUBLE, &lscale);
    dbus_message_iter_append_basic(&logical, DBUS_TYPE_UINT32, &l.transform);
    dbus_message_iter_append_basic(&logical, DBUS_TYPE_BOOLEAN, &primary);
    dbus_message_iter_open_container(&logical, DBUS_TYPE_ARRAY, "(ssa{sv})", &monitors);
    for (const auto& c : l.connectors) {
      auto found = std::find_if(s.monitors.begin(), s.monitors.end(), [&](const State::Monitor& x) { return x.connector == c; });
      if (found == s.monitors.end()) continue;
      const char *name = found->connector.c_str(), *mode = found->mode.c_str();
      dbus_message_iter_open_container(&monitors, DBUS_TYPE_STRUCT, nullptr, &monitor);
      dbus_message_iter_append_basic(&monitor, DBUS_TYPE_STRING, &name);
      dbus_message_iter_append_basic(&monitor, DBUS_TYPE_STRING, &mode);
      dbus::appendOptions(&monitor, {});
      dbus_message_iter_close_container(&monitors, &monitor);
    }
    dbus_message_iter_close_container(&logical, &monitors);
    dbus_message_iter_close_container(&logicals, &logical);
  }
  dbus_message_iter_close_container(&it, &logicals);
  dbus::appendOptions(&it, {});
}

bool scale(int width, int height, double scale, std::chrono::milliseconds wait, const std::function<bool()>& cancelled,
           double* perPoint, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  dbus::Bus bus(false);
  if (!bus) return fail("there is no session bus");
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (cancelled && cancelled()) return fail("the monitor is no longer wanted at this size");
    std::string why;
    const auto state = currentDisplayConfig(bus.connection(), kAnswerMs, &why);
    if (!state) return fail(why);
    const auto* ours = state->made(width, height);
    const auto* logical = ours ? state->logicalOf(ours->connector) : nullptr;
    if (logical) {
      // The logical layout counts points, which the scale makes of its pixels; the physical one pixels.
      if (perPoint) *perPoint = state->logicalLayout ? scale : 1;
      if (std::abs(logical->scale - scale) < 0.01) return true;
      if (std::none_of(ours->scales.begin(), ours->scales.end(), [&](double s) { return std::abs(s - scale) < 0.01; }))
        return fail("the desktop offers no scale " + std::to_string(int(std::lround(scale * 100))) + " % at " +
                    std::to_string(width) + "x" + std::to_string(height));
      auto applied = bus.call(kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "ApplyMonitorsConfig",
                              [&](DBusMessage* m) { appendConfig(m, *state, ours->connector, scale); });
      // A change elsewhere in between makes the serial stale: read again and retry.
      if (applied.ok()) return true;
      if (perPoint) *perPoint = state->logicalLayout ? logical->scale : 1;
      if (std::chrono::steady_clock::now() >= until) return fail("the desktop refused the scale: " + applied.error);
    } else if (std::chrono::steady_clock::now() >= until) {
      return fail("the desktop did not list the monitor within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace displayconfig

bool madeMonitorUnlisted(int width, int height, std::chrono::milliseconds wait) {
  dbus::Bus bus(false);
  if (!bus) return false;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto state = currentDisplayConfig(bus.connection(), displayconfig::kAnswerMs, nullptr);
    if (state && !state->made(width, height)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool scaleMadeMonitor(int width, int height, double scale, std::chrono::milliseconds wait,
                      const std::function<bool()>& cancelled, double* perPoint, std::string* error) {
  return displayconfig::scale(width, height, scale, wait, cancelled, perPoint, error);
}

}  // namespace platform::wayland
