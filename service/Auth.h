// The host authorization check: "VuzOrud " id "." seconds "." signature, signed by the host
// over the authorization label, its room id and the seconds. Pure; the clock is passed in.
// A value is never refused for having been seen before: a host that reconnects quickly
// legitimately sends the same value again.
#pragma once

#include <cstdint>
#include <string_view>

namespace vzsvc {

enum class AuthResult { Ok, Malformed, WrongRoom, Stale, BadSignature };

const char* auth_result_text(AuthResult r);

// `room` is the 32-digit room id of the socket path; `now_s` the service's wall clock in
// seconds; `window_s` how far the host's stamp may be from it either way.
AuthResult check_host_auth(std::string_view value, std::string_view room, std::uint64_t now_s,
                           std::uint64_t window_s);

}  // namespace vzsvc
