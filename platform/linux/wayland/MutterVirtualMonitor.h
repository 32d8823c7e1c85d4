#pragma once
// The monitors GNOME's compositor makes for the host (MutterVirtualMonitor.cpp), made by one
// maker per desktop object: it holds the thread their calls to the compositor run on and the
// monitor kept a moment after it was let go of, and tells the desktop's capture and portal
// session (the sink) of each. Its end ends the kept monitor and joins the thread; a monitor
// still held after it tells no one.
#include <memory>
#include <string>

#include "platform/VirtualMonitor.h"
#include "platform/linux/wayland/MadeMonitor.h"
#include "platform/linux/wayland/PortalSession.h"

namespace platform::wayland {

class MutterMonitors {
 public:
  MutterMonitors(std::shared_ptr<PortalSession> portal, MadeMonitorSink& sink);
  ~MutterMonitors();
  MutterMonitors(const MutterMonitors&) = delete;
  MutterMonitors& operator=(const MutterMonitors&) = delete;

  // Whether the compositor has the interface that makes them (its screencast's).
  static bool available();
  // A monitor, made only while the user's approval of remote interaction stands; null with the
  // reason in `error` otherwise.
  std::unique_ptr<VirtualMonitor> make(std::string* error);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The portal session runs with the devices asked for granted: the gate of what the compositor
// lends beside the portal (a made monitor, its clipboard).
bool approvedForInput(PortalSession& portal);

}  // namespace platform::wayland
