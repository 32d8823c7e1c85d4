#pragma once
// The desktop's monitors as they are now: their names (connectors) and places. The portal hands
// over a stream's place, not its monitor: the layout names it. Read from GNOME's layout interface
// where the desktop has it.
#include <dbus/dbus.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/wayland/DisplayConfigState.h"
#include "platform/linux/wayland/PortalStream.h"

namespace platform::wayland {

struct MonitorLayout {
  std::vector<std::string> connectors;  // in the desktop's order
  std::vector<std::pair<std::pair<int, int>, std::string>> places;  // a logical monitor's place, its first connector
  std::map<std::string, std::string> titles;  // a connector's monitor, as the desktop names it for people
  std::string primary;  // the primary monitor's connector; empty where the desktop does not say
  std::map<std::string, double> scales;  // a connector's logical monitor's scale
  bool logical = false;  // the layout counts logical points (GNOME's layout mode 1), not pixels
};

// GNOME's layout over `conn`, the monitor made for the host's virtual display (a screencast's own,
// at the size `made` the host asked) left out: no part of the desktop the user shared. Empty where
// the compositor has no such interface or does not answer within `timeoutMs`.
MonitorLayout displayConfigLayout(DBusConnection* conn, std::optional<std::pair<int, int>> made, int timeoutMs);

// Names each stream by the monitor at its place, with its title and whether it is the primary one.
void nameStreams(const MonitorLayout& layout, std::vector<PortalStream>& streams);

// Moves each stream whose monitor `layout` names to that monitor's place there: the user may have
// moved it since the streams were placed. True when any moved.
bool followPlaces(const MonitorLayout& layout, std::vector<PortalStream>& streams);

// The desktop's monitors no stream shows: those the user did not choose, and any that came later.
std::vector<std::string> leftOutOf(const std::vector<std::string>& connectors, const std::vector<PortalStream>& streams);

}  // namespace platform::wayland
