#include "platform/linux/wayland/MutterMonitorScale.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/DBus.h"

namespace platform::wayland {

// Named, not anonymous: the build joins this file with others that have names of their own.
namespace displayconfig {

constexpr const char* kService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";
// The product GNOME's compositor gives the monitors a screencast's virtual stream makes.
constexpr const char* kRemoteMonitor = "Virtual remote monitor";

struct Monitor {
  std::string connector, product, serial, mode;
  int width = 0, height = 0;
  std::vector<double> scales;
};
struct Logical {
  std::int32_t x = 0, y = 0;
  double scale = 1;
  std::uint32_t transform = 0;
  dbus_bool_t primary = false;
  std::vector<std::string> connectors;
};
struct State {
  std::uint32_t serial = 0;
  std::vector<Monitor> monitors;
  std::vector<Logical> logical;
};

template <typename T>
bool basic(DBusMessageIter* it, int type, T* out) {
  if (dbus_message_iter_get_arg_type(it) != type) return false;
  dbus_message_iter_get_basic(it, out);
  dbus_message_iter_next(it);
  return true;
}
bool text(DBusMessageIter* it, std::string* out) {
  const char* s = nullptr;
  if (!basic(it, DBUS_TYPE_STRING, &s)) return false;
  *out = s ? s : "";
  return true;
}
// Calls `each` with the inside of every element of the array at `it`, then steps past it.
template <typename F>
bool elements(DBusMessageIter* it, F&& each) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
  DBusMessageIter array;
  dbus_message_iter_recurse(it, &array);
  while (dbus_message_iter_get_arg_type(&array) != DBUS_TYPE_INVALID) {
    DBusMessageIter element;
    dbus_message_iter_recurse(&array, &element);
    if (!each(&element)) return false;
    dbus_message_iter_next(&array);
  }
  dbus_message_iter_next(it);
  return true;
}

bool readMonitor(DBusMessageIter* it, Monitor* m) {
  DBusMessageIter spec;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return false;
  dbus_message_iter_recurse(it, &spec);
  std::string vendor;
  if (!text(&spec, &m->connector) || !text(&spec, &vendor) || !text(&spec, &m->product) || !text(&spec, &m->serial))
    return false;
  dbus_message_iter_next(it);
  return elements(it, [&](DBusMessageIter* mode) {
    std::string id;
    std::int32_t w = 0, h = 0;
    double refresh = 0, preferred = 0;
    if (!text(mode, &id) || !basic(mode, DBUS_TYPE_INT32, &w) || !basic(mode, DBUS_TYPE_INT32, &h) ||
        !basic(mode, DBUS_TYPE_DOUBLE, &refresh) || !basic(mode, DBUS_TYPE_DOUBLE, &preferred))
      return false;
    std::vector<double> scales;
    if (dbus_message_iter_get_arg_type(mode) != DBUS_TYPE_ARRAY) return false;
    DBusMessageIter supported;
    dbus_message_iter_recurse(mode, &supported);
    for (double d = 0; basic(&supported, DBUS_TYPE_DOUBLE, &d);) scales.push_back(d);
    dbus_message_iter_next(mode);
    bool current = false;
    dbus::forEachOption(mode, [&](const std::string& key, DBusMessageIter* v) {
      dbus_bool_t b = false;
      if (key == "is-current" && dbus_message_iter_get_arg_type(v) == DBUS_TYPE_BOOLEAN) {
        dbus_message_iter_get_basic(v, &b);
        current = b;
      }
    });
    if (current) m->mode = id, m->width = w, m->height = h, m->scales = std::move(scales);
    return true;
  });
}

std::optional<State> readState(DBusMessage* reply) {
  DBusMessageIter it;
  State s;
  if (!dbus_message_iter_init(reply, &it) || !basic(&it, DBUS_TYPE_UINT32, &s.serial)) return std::nullopt;
  if (!elements(&it, [&](DBusMessageIter* m) {
        Monitor monitor;
        if (!readMonitor(m, &monitor)) return false;
        s.monitors.push_back(std::move(monitor));
        return true;
      }))
    return std::nullopt;
  if (!elements(&it, [&](DBusMessageIter* l) {
        Logical logical;
        if (!basic(l, DBUS_TYPE_INT32, &logical.x) || !basic(l, DBUS_TYPE_INT32, &logical.y) ||
            !basic(l, DBUS_TYPE_DOUBLE, &logical.scale) || !basic(l, DBUS_TYPE_UINT32, &logical.transform) ||
            !basic(l, DBUS_TYPE_BOOLEAN, &logical.primary))
          return false;
        if (!elements(l, [&](DBusMessageIter* spec) {
              std::string connector;
              if (!text(spec, &connector)) return false;
              logical.connectors.push_back(connector);
              return true;
            }))
          return false;
        s.logical.push_back(std::move(logical));
        return true;
      }))
    return std::nullopt;
  return s;
}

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
    dbus_message_iter_open_container(&logicals, DBUS_TYPE_STRUCT, nullptr, &logical);
    dbus_message_iter_append_basic(&logical, DBUS_TYPE_INT32, &l.x);
    dbus_message_iter_append_basic(&logical, DBUS_TYPE_INT32, &l.y);
    dbus_message_iter_append_basic(&logical, DBUS_TYPE_DOUBLE, &lscale);
    dbus_message_iter_append_basic(&logical, DBUS_TYPE_UINT32, &l.transform);
    dbus_message_iter_append_basic(&logical, DBUS_TYPE_BOOLEAN, &l.primary);
    dbus_message_iter_open_container(&logical, DBUS_TYPE_ARRAY, "(ssa{sv})", &monitors);
    for (const auto& c : l.connectors) {
      auto found = std::find_if(s.monitors.begin(), s.monitors.end(), [&](const Monitor& x) { return x.connector == c; });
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

bool scale(int width, int height, double scale, std::chrono::milliseconds wait, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  dbus::Bus bus(false);
  if (!bus) return fail("there is no session bus");
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto reply = bus.call(kService, kPath, kService, "GetCurrentState");
    if (!reply.ok()) return fail("the desktop's display configuration does not answer: " + reply.error);
    auto state = readState(reply.message.get());
    if (!state) return fail("the desktop's display configuration is not understood");
    // The newest of the compositor's remote monitors at the size asked: the host's.
    const Monitor* ours = nullptr;
    for (const auto& m : state->monitors)
      if (m.product == kRemoteMonitor && m.width == width && m.height == height &&
          (!ours || std::strtoul(m.serial.c_str(), nullptr, 16) > std::strtoul(ours->serial.c_str(), nullptr, 16)))
        ours = &m;
    const auto logical = ours ? std::find_if(state->logical.begin(), state->logical.end(),
                                             [&](const Logical& l) {
                                               return std::find(l.connectors.begin(), l.connectors.end(),
                                                                ours->connector) != l.connectors.end();
                                             })
                              : state->logical.end();
    if (ours && logical != state->logical.end()) {
      if (std::abs(logical->scale - scale) < 0.01) return true;
      if (std::none_of(ours->scales.begin(), ours->scales.end(), [&](double s) { return std::abs(s - scale) < 0.01; }))
        return fail("the desktop offers no scale " + std::to_string(int(std::lround(scale * 100))) + " % at " +
                    std::to_string(width) + "x" + std::to_string(height));
      auto applied = bus.call(kService, kPath, kService, "ApplyMonitorsConfig",
                              [&](DBusMessage* m) { appendConfig(m, *state, ours->connector, scale); });
      // A change elsewhere in between makes the serial stale: read again and retry.
      if (applied.ok()) return true;
      if (std::chrono::steady_clock::now() >= until) return fail("the desktop refused the scale: " + applied.error);
    } else if (std::chrono::steady_clock::now() >= until) {
      return fail("the made monitor was not listed in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace displayconfig

bool scaleMadeMonitor(int width, int height, double scale, std::chrono::milliseconds wait, std::string* error) {
  return displayconfig::scale(width, height, scale, wait, error);
}

}  // namespace platform::wayland
