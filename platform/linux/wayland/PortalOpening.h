#pragma once
// A portal session's set-up on a connection of its own, from CreateSession to the answer of
// Start (which waits for the user at the dialog): each request and its Response signal, the
// connection with the signals a session needs.
#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/DBus.h"
#include "platform/linux/wayland/PortalBus.h"

namespace platform::portal {

// A connection being set up, before it is the session's: its own messages read past.
struct Opening {
  dbus::Connection conn;
  std::vector<dbus::Message> unread;
  const std::atomic<bool>* cancelled = nullptr;  // set: the wait for an answer is given up
};

// A connection with the signals the session needs in `out`; else why not.
std::string connect(dbus::Connection* out);
// A number the portal tells of one of its interfaces on `conn`; 0 where it does not.
std::uint32_t portalProperty(DBusConnection* conn, const char* iface, const char* name);
// A handle token no other request of this process has.
std::string handleToken();
// One portal request on the opening's connection: the call, then its Response signal. Nothing
// when the call failed (`failure` says why) or no answer came within `limit`.
std::optional<Response> request(Opening& o, const char* iface, const char* method, const std::string& session,
                                std::vector<dbus::Option> options, std::chrono::milliseconds limit,
                                std::string* failure);
// The portal's session, up to the user's answer at its dialog; the failure, if any. `beforeDialog`:
// the portal ended a request that comes before its dialog (no user saw anything).
// `wanted`: the devices to ask for; with none, a screen-cast session alone.
std::string portalStart(Opening& o, const std::string& token, std::uint32_t wanted, Response* start,
                        std::string* session, bool* refused, bool* beforeDialog = nullptr);

}  // namespace platform::portal
