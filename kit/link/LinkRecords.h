#pragma once
// The value records handed between the links and the two roles: host link status,
// pairing requests, paired devices and saved hosts (JSON where persisted).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/protocol/Bytes.h"
#include "kit/protocol/Json.h"
#include "kit/protocol/WakeInfo.h"

namespace zuzoze {

using Timestamp = std::chrono::system_clock::time_point;

// Persisted timestamps are seconds (with fraction) since 2001-01-01 00:00:00 UTC.
double secondsSinceReferenceDate(Timestamp t);
Timestamp timestampFromReferenceSeconds(double seconds);

struct HostLinkStatus {
  bool serviceConnected = false;
  bool pairingOpen = false;
  std::int64_t sessionCount = 0;
  std::optional<std::string> serviceError;

  // The user text for the service's refusal code; absent without one.
  std::optional<std::string> serviceErrorDescription() const;
  bool operator==(const HostLinkStatus&) const = default;
};

struct PairRequest {
  std::string deviceID;
  std::string deviceName;
  std::string code;
  Timestamp received;

  const std::string& id() const { return deviceID; }
  bool operator==(const PairRequest&) const = default;
};

struct PairedPeer {
  std::string id;
  std::string name;
  std::optional<Timestamp> pairedAt;

  bool operator==(const PairedPeer&) const = default;
};

struct SavedHost {
  enum class Kind { devTCP, kuv };

  std::string id;
  std::string name;
  Kind kind = Kind::devTCP;
  std::string address;
  std::optional<std::string> serviceURL;
  std::optional<Bytes> linkData;
  std::optional<WakeInfo> wake;

  bool operator==(const SavedHost&) const = default;
};

std::string_view rawValue(SavedHost::Kind k);
std::optional<SavedHost::Kind> savedHostKindFrom(std::string_view raw);

void to_json(Json& j, const PairedPeer& p);
void from_json(const Json& j, PairedPeer& p);
void to_json(Json& j, const SavedHost& h);
void from_json(const Json& j, SavedHost& h);

// Feeds values into one hash in order; optionals as a presence marker, then the value.
class HashFeeder {
 public:
  template <class T>
  HashFeeder& add(const T& v) {
    mix(std::hash<T>{}(v));
    return *this;
  }
  template <class T>
  HashFeeder& add(const std::optional<T>& v) {
    mix(v ? 1 : 0);
    if (v) add(*v);
    return *this;
  }
  HashFeeder& add(const Bytes& b) {
    mix(std::hash<std::string_view>{}(asText(b)));
    return *this;
  }
  HashFeeder& add(Timestamp t) { return add(t.time_since_epoch().count()); }
  std::size_t value() const { return h_; }

 private:
  void mix(std::size_t v) { h_ ^= v + 0x9e3779b97f4a7c15ULL + (h_ << 6) + (h_ >> 2); }
  std::size_t h_ = 0;
};

}  // namespace zuzoze

template <>
struct std::hash<zuzoze::PairRequest> {
  std::size_t operator()(const zuzoze::PairRequest& r) const {
    return zuzoze::HashFeeder().add(r.deviceID).add(r.deviceName).add(r.code).add(r.received).value();
  }
};
template <>
struct std::hash<zuzoze::PairedPeer> {
  std::size_t operator()(const zuzoze::PairedPeer& p) const {
    return zuzoze::HashFeeder().add(p.id).add(p.name).add(p.pairedAt).value();
  }
};
template <>
struct std::hash<zuzoze::WakeInfo> {
  std::size_t operator()(const zuzoze::WakeInfo& w) const {
    return zuzoze::HashFeeder().add(w.mac).add(w.ipv4).add(w.token).value();
  }
};
template <>
struct std::hash<zuzoze::SavedHost> {
  std::size_t operator()(const zuzoze::SavedHost& h) const {
    return zuzoze::HashFeeder()
        .add(h.id)
        .add(h.name)
        .add(std::string(zuzoze::rawValue(h.kind)))
        .add(h.address)
        .add(h.serviceURL)
        .add(h.linkData)
        .add(h.wake)
        .value();
  }
};
