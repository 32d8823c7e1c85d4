#pragma once
// Asking a sleeping host's wake key through the rendezvous service: a web socket to
// the host's wake channel, the wake token in the request header, and one reply.
// The token is a secret of the host: it is never logged and travels only in that
// header, over TLS except to this computer's own loopback service.
#include <optional>
#include <string>
#include <string_view>

#include "kit/link/Async.h"
#include "kit/protocol/Bytes.h"

namespace zuzoze::WakeKey {

// Bounds the whole ask: connecting, the handshake and the wait for the reply.
inline constexpr double timeout = 10.0;
// Put in front of the token bytes before hashing; shared with the service and the wake key.
inline constexpr std::string_view channelLabel = "vuzorud-wake-v1";
static_assert(channelLabel.size() == 15);

// Pairs of hex digits (either case) to bytes; nothing for an odd length or another character.
std::optional<Bytes> hexBytes(std::string_view text);
// 32 lower-case hex digits: the first 16 bytes of SHA-256(label + token bytes);
// nothing unless the token is 64 hex digits.
std::optional<std::string> channel(std::string_view token);
// The web-socket address to ask at: "wss" for https, "ws" for http only to a
// loopback host, the path + "/v1/wake/<channel>/ask", no query or fragment.
std::optional<std::string> askURL(std::string_view service, std::string_view token);
// True only when the service confirms, within `timeout`, that the wake key was
// told. Never fails; runs on a thread of its own and leaves nothing behind.
// Certificates and host names are verified against the system trust store.
Async<bool> ask(std::string service, std::string token);
// Whether a reply is the confirmation: a JSON object whose "t" is exactly "asked".
bool isAsked(std::string_view reply);

}  // namespace zuzoze::WakeKey
