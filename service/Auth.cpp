#include "service/Auth.h"

#include <algorithm>
#include <optional>

#include "link/rendezvous.h"

namespace vzsvc {
namespace {

constexpr std::string_view kPrefix = "VuzOrud ";

// Canonical decimal (no sign, no leading zero but for "0"), within 64 bits.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

}  // namespace

const char* auth_result_text(AuthResult r) {
  switch (r) {
    case AuthResult::Ok: return "ok";
    case AuthResult::Malformed: return "malformed";
    case AuthResult::WrongRoom: return "wrong room";
    case AuthResult::Stale: return "clock out of window";
    case AuthResult::BadSignature: return "bad signature";
  }
  return "?";
}

AuthResult check_host_auth(std::string_view value, std::string_view room, std::uint64_t now_s,
                           std::uint64_t window_s) {
  if (value.substr(0, kPrefix.size()) != kPrefix) return AuthResult::Malformed;
  value.remove_prefix(kPrefix.size());
  auto dot1 = value.find('.');
  if (dot1 == std::string_view::npos) return AuthResult::Malformed;
  auto dot2 = value.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return AuthResult::Malformed;
  std::string_view t_text = value.substr(dot1 + 1, dot2 - dot1 - 1);

  auto key = derurid::rendezvous::HostKey::parse(value.substr(0, dot1));
  auto t = parse_seconds(t_text);
  const auto sig = value.substr(dot2 + 1);
  if (!key || !t || !derurid::rendezvous::is_hex_of(sig, 64)) return AuthResult::Malformed;
  if (key->room() != room) return AuthResult::WrongRoom;
  std::uint64_t diff = *t > now_s ? *t - now_s : now_s - *t;
  if (diff > window_s) return AuthResult::Stale;
  if (!key->signed_auth(room, t_text, sig)) return AuthResult::BadSignature;
  return AuthResult::Ok;
}

}  // namespace vzsvc
