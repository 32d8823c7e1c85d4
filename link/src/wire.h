#pragma once
// The signalling vocabulary: the JSON texts that devices send each other through the
// rendezvous service (hello, welcome, reject, candidate lists), the service's own texts
// (joined, join, leave, msg), the envelopes written to the service, the byte strings that
// signatures and MACs cover, and the cleaning of device names. Pure functions only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/src/identity.h"
#include "link/src/util.h"

namespace derurid::wire {

using Json = nlohmann::json;

// The service's 4-byte name of a socket in a room; 8 lower-case hex digits in texts.
using PeerId = std::array<std::uint8_t, 4>;
using Nonce = std::array<std::uint8_t, 16>;
using Proof = std::array<std::uint8_t, 32>;

// Deepest nesting any reader here accepts; deeper texts are unreadable.
inline constexpr int kMaxJsonDepth = 128;
// Time stamps of a hello may be this far from the host's clock, either way (ms).
inline constexpr std::uint64_t kHelloWindowMs = 120'000;
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kMaxCands = 12;

// One JSON value of untrusted text; nothing when it is not JSON, is followed by anything but
// white space or nests deeper than kMaxJsonDepth.
std::optional<Json> parse_json(std::string_view text);
// Compact, keys in ascending byte order; odd UTF-8 is replaced, never thrown on.
std::string dump_json(const Json& value);

// The fields as they travel (hex fields as received), so that checks see the exact text.
struct Hello {
  std::uint32_t v = 1;
  std::string id, name, nonce;
  std::uint64_t ts = 0;
  std::optional<std::string> pair;
  bool resume = false;
  std::string sig;
};
struct Welcome {
  std::uint32_t v = 1;
  std::string id, name, nonce, sig;
};
struct Reject {
  std::string reason, nonce, sig;
};
struct Cands {
  std::uint64_t round = 0;
  std::vector<std::string> list;
  std::string mac;
};

// A message one device addresses to the other.
struct Signal {
  std::variant<Hello, Welcome, Reject, Cands> v;

  Json to_value() const;
  static std::optional<Signal> from_value(const Json& value);

  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
};

// Messages the service delivers.
struct Joined {
  std::string peer, seen;
};
struct Join {
  std::string peer, seen;
};
struct Leave {
  std::string peer;
};
struct Msg {
  std::optional<std::string> peer;
  Json data;
};
struct FromService {
  std::variant<Joined, Join, Leave, Msg> v;

  // One text frame; nothing when unreadable.
  static std::optional<FromService> parse(std::string_view text);
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
};

// Envelopes written to the service.
std::string msg_to_host(const Json& signal);
std::string msg_to_peer(const PeerId& peer, const Json& signal);
std::string admit(const PeerId& peer);
std::string kick(const PeerId& peer);

std::string peer_text(const PeerId& peer);
// Exactly 8 hex digits of either case; nothing else.
std::optional<PeerId> parse_peer(std::string_view text);

// Builders.
Signal hello(const identity::Identity& client, const identity::DeviceId& host, std::string_view name,
             const Nonce& nonce, std::uint64_t ts_ms, const std::optional<Proof>& proof, bool resume);
Signal welcome(const identity::Identity& host, const identity::DeviceId& client, std::string_view name,
               const Nonce& nonce);
Signal reject(const identity::Identity& host, const identity::DeviceId& client, std::string_view reason,
              const Nonce& nonce);
Signal cands(ByteView key, std::uint8_t own_role, std::uint64_t round, const std::vector<std::string>& list);

// Signed and MACed byte strings.
Bytes hello_bytes(const identity::DeviceId& host, const identity::DeviceId& client, std::string_view name,
                  const Nonce& nonce, std::uint64_t ts_ms, const std::optional<Proof>& proof, bool resume);
enum class ReplyKind { Welcome, Reject };
Bytes reply_bytes(ReplyKind kind, const identity::DeviceId& host, const identity::DeviceId& client,
                  const Nonce& nonce, std::string_view text);
std::array<std::uint8_t, 32> cands_mac(ByteView key, std::uint8_t role, std::uint64_t round,
                                       const std::vector<std::string>& list);

// Checks.
enum class HelloError { Malformed, BadSignature, Stale };
const char* hello_error_name(HelloError e);  // "Malformed", "BadSignature", "Stale"

struct CheckedHello {
  std::string name;  // as received, not cleaned
  identity::DeviceId id;
  Nonce nonce{};
  std::optional<Proof> pair;
  bool resume = false;
};
std::variant<CheckedHello, HelloError> check_hello(const identity::DeviceId& host, const Signal& signal,
                                                   std::uint64_t now_ms);

struct Reply {
  enum class Kind { Welcome, Reject } kind;
  std::string text;  // the host's name (as received) or the reject reason
};
std::optional<Reply> check_reply(const identity::DeviceId& host, const identity::DeviceId& client,
                                 const Nonce& nonce, const Signal& signal);

std::optional<std::pair<std::uint64_t, std::vector<std::string>>> check_cands(ByteView key,
                                                                              std::uint8_t peer_role,
                                                                              const Signal& signal);

// The name shown for a peer: no control or bidirectional-formatting characters, trimmed,
// at most 32 characters.
std::string clean_name(std::string_view name);
// At most 64 bytes, never splitting a character.
std::string clip_name(std::string_view name);

}  // namespace derurid::wire
