#pragma once
// Fixed ASCII labels that open every signed, hashed, MACed or exported byte string.
// Their values are this system's own; every device and the rendezvous service must use
// exactly these bytes, so they live here and nowhere else. Each length is fixed by the
// protocol and checked below. Add new labels here, never inline at the call site.
#include <string_view>

namespace derurid::labels {

// SHA-256 prefix of a room id (identity::DeviceId::room). Shared with the service.
inline constexpr std::string_view kRoomId = "vuzorud-room-id";
// Prefix of the message a host signs to authorize itself to the service. Shared with the service.
inline constexpr std::string_view kHostAuth = "vuzorud-host-auth-v1";
// TLS exporter label of a session's path keys (96 bytes, empty context).
inline constexpr std::string_view kPathKeys = "EXPORTER-vuzorud-pathkeys";
// HMAC input that names a probe id.
inline constexpr std::string_view kProbeId = "vuzorud-probe-id";

// Signed and MACed signalling byte strings; each is followed by one zero byte where used.
inline constexpr std::string_view kHello = "vuzorud-hello-v1";
inline constexpr std::string_view kWelcome = "vuzorud-welcome-v1";
inline constexpr std::string_view kReject = "vuzorud-reject-v1";
inline constexpr std::string_view kCands = "vuzorud-cands-v1";
// Pairing: the pair code's SHA-256 prefix and the proof's HMAC prefix, each followed by one
// zero byte where used.
inline constexpr std::string_view kPairCode = "vuzorud-pair-code-v1";
inline constexpr std::string_view kPairProof = "vuzorud-pairing";

static_assert(kRoomId.size() == 15);
static_assert(kHostAuth.size() == 20);
static_assert(kPathKeys.size() == 25);
static_assert(kProbeId.size() == 16);
static_assert(kHello.size() == 16 && kWelcome.size() == 18 && kReject.size() == 17 && kCands.size() == 16);
static_assert(kPairCode.size() == 20 && kPairProof.size() == 15);

}  // namespace derurid::labels
