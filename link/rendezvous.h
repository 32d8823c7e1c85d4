#pragma once
// What the rendezvous service shares with the library: the forms both sides must agree on
// byte for byte (the 4-byte names of joined sockets, the texts that carry messages between
// a host and its joiners, JSON as the library reads and writes it) and the check of a host's
// signed authorization. The service includes this header and nothing else of the library.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace derurid::rendezvous {

using Json = nlohmann::json;

// The 4 bytes by which the service names a joined socket, and their text form.
using PeerId = std::array<std::uint8_t, 4>;
std::string peer_text(const PeerId& peer);
std::optional<PeerId> parse_peer(std::string_view text);

// JSON as the library reads it (nothing for a text that is not one JSON value) and writes it.
std::optional<Json> parse_json(std::string_view text);
std::string dump_json(const Json& value);

// A joiner's message as the host receives it, stamped with the sender, and a host's message
// as the joiner receives it.
std::string msg_to_peer(const PeerId& from, const Json& signal);
std::string msg_to_host(const Json& signal);

// A host's key as its authorization writes it: 64 hex digits.
class HostKey {
 public:
  // Nothing unless `hex` is exactly 64 hex digits.
  static std::optional<HostKey> parse(std::string_view hex);
  // The room this host holds.
  std::string room() const;
  // Whether `signature_hex` (128 hex digits) is this key's signature over the authorization
  // of `room` at `time_text`, the seconds exactly as the authorization writes them.
  bool signed_auth(std::string_view room, std::string_view time_text, std::string_view signature_hex) const;

 private:
  std::array<std::uint8_t, 32> key_{};
};

// Whether `text` is exactly `bytes` bytes in hex.
bool is_hex_of(std::string_view text, std::size_t bytes);

}  // namespace derurid::rendezvous
