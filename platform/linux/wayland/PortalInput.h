#pragma once
// The portal session's input: its RemoteDesktop calls on the session's connection, and what became
// of each.
#include <dbus/dbus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/DBus.h"
#include "platform/linux/wayland/PortalBus.h"

namespace platform::portal {

// What became of one input call: the portal took it, refused it (an error reply: the event was
// not injected), or gave no answer in time (it may still have landed).
struct InputAnswer {
  enum class Outcome { taken, refused, unanswered } outcome = Outcome::taken;
  std::string why;  // the call and the portal's reason, for the two that were not taken
  std::uint32_t serial = 0;  // the reply's serial on the portal's side, where it answered
};
// The input calls, each on the session with its options then the event's arguments, sent on
// `conn` one right after the other, then their answers in order. Calls whose order matters wait
// for the earlier one's answer (the portal handles calls on several threads, so an event sent
// before the last one was taken may overtake it); a key's press and release go out together.
struct InputCall {
  const char* method;
  std::vector<Arg> args;
  std::vector<dbus::Option> options;
};
std::vector<InputAnswer> inputCalls(DBusConnection* conn, const std::string& session, const std::vector<InputCall>& calls);

}  // namespace platform::portal
