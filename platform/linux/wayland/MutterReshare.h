#pragma once
// GNOME only: the monitors the user shared, shared again through the compositor's own
// remote-desktop session (as the portal makes on it), with no dialog. Used only after a change of
// the monitors the host itself asked for, never on a change it did not make.
#include <dbus/dbus.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/PortalSession.h"
#include "platform/linux/DBus.h"

namespace platform::wayland {

struct MutterShare {
  std::string session;      // the remote-desktop session's object
  std::string castSession;  // its screen cast's
  std::map<std::uint32_t, std::string> streams;  // each stream's object by its PipeWire node
};

// Shares `connectors` over `conn` with the cursor as the portal's `cursorMode` says; messages read
// past while waiting go to `unread`. The failure, if any.
std::string mutterShare(DBusConnection* conn, const std::vector<std::string>& connectors, std::uint32_t cursorMode,
                        MutterShare* share, std::vector<PortalStream>* streams, std::vector<dbus::Message>* unread);

}  // namespace platform::wayland
