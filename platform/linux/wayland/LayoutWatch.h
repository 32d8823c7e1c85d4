#pragma once
// The desktop's monitor layout as the running portal session watches it. As a session starts, its
// streams are placed, named and scaled from the layout; from then on, at each change of the
// desktop's monitors (and every two seconds where the compositor's outputs, which tell no one of
// a move, are the layout), it says which monitors the session leaves out, which one the user made
// primary, and where the user moved a shared one. The layout is read off the session's locks:
// input and the clipboard never wait for it.
//
// Thread-safe.
#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/wayland/DesktopFacts.h"
#include "platform/linux/wayland/MonitorLayout.h"
#include "platform/linux/wayland/PortalStream.h"
#include "platform/linux/wayland/WaylandConnection.h"

namespace platform::wayland {

class LayoutWatch {
 public:
  // A desktop with these facts, whose compositor's outputs are read on `link`'s connection where
  // they are its layout.
  LayoutWatch(const DesktopFacts& facts, std::shared_ptr<WaylandLink> link);

  // The monitors the desktop shows now: GNOME's layout over `conn`, else the compositor's outputs.
  // Nothing where the desktop does not tell.
  MonitorLayout read(DBusConnection* conn);
  // A session starts with the streams the portal handed over: each is given its monitor's place
  // and name where the portal gave none (KDE) or wrong ones, and what the desktop's absolute motion
  // counts per point of it. The watch starts anew.
  void start(DBusConnection* conn, std::vector<PortalStream>& streams);

  // The desktop said its monitors changed; forget(): the session ended, nothing is read for it.
  void changed();
  void forget();
  // Whether the layout is to be read again now (the session's watcher thread).
  bool due();
  // The layout read after a change, for the running session's `streams`: those moved take their
  // monitors' new places.
  void apply(const MonitorLayout& now, std::vector<PortalStream>& streams);

  // The connectors of the desktop's monitors the session does not share.
  std::vector<std::string> leftOut();
  // The primary monitor's connector as the layout said at its last change since the session
  // started, "" for none; nullopt before a change.
  std::optional<std::string> primary();
  // Counts the moves of shared monitors since the watch began.
  std::uint64_t placesSerial();

  // The monitor the compositor made for the host's virtual display (its size), while there is one:
  // no part of the desktop the user shared.
  void setMadeMonitor(std::optional<std::pair<int, int>> size);

 private:
  const DesktopFacts facts_;
  const std::shared_ptr<WaylandLink> link_;
  std::mutex lock_;
  bool due_ = false;  // the monitors changed since the last read
  std::chrono::steady_clock::time_point readAt_;
  std::vector<std::string> leftOut_;
  std::optional<std::string> primary_;
  std::uint64_t placesSerial_ = 0;
  std::optional<std::pair<int, int>> madeMonitor_;
};

}  // namespace platform::wayland
