// The rendezvous service's side of the signalling texts: what hosts and joiners send it,
// and the texts it writes to them. Pure functions; nothing here touches a socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "link/rendezvous.h"

namespace vzsvc {

// The 4 bytes by which the service names a joined socket, and their text form, are the
// library's: both sides must agree on them byte for byte.
using derurid::rendezvous::PeerId;
using derurid::rendezvous::parse_peer;
using derurid::rendezvous::peer_text;

// What a host may send the service.
struct HostCommand {
  enum class Kind { Msg, Admit, Kick };
  Kind kind = Kind::Msg;
  PeerId peer{};
  nlohmann::json data;  // Msg only
};
std::optional<HostCommand> read_host_text(std::string_view text);

// What a joiner may send: a "msg" for the host. Returns its "data"; any "peer" the joiner
// wrote is not part of the result.
std::optional<nlohmann::json> read_joiner_text(std::string_view text);

// Texts the service writes.
std::string joined_text(const PeerId& peer);
std::string join_text(const PeerId& peer);
std::string leave_text(const PeerId& peer);
// A joiner's message as the host receives it, stamped with the sender.
std::string msg_for_host(const PeerId& from, const nlohmann::json& data);
// A host's message as the joiner receives it.
std::string msg_for_joiner(const nlohmann::json& data);
// Body of a refused upgrade.
std::string error_body(std::string_view code);

}  // namespace vzsvc
