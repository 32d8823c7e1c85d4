#pragma once
// The records that travel through the link operations: routes, statistics, send
// results, size limits and the events of a session.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/protocol/Bytes.h"
#include "kit/protocol/Json.h"

namespace zuzoze {

// Default TCP port of the development link.
inline constexpr std::uint16_t defaultDevPort = 47800;

namespace LinkLimits {
inline constexpr std::int64_t maxControlSize = 1'048'576;
inline constexpr std::int64_t maxDatagramSize = 1'100;
}  // namespace LinkLimits

enum class LinkPath { devTCP, relay, directLocal, directIPv6, directInternet, loopback };

inline constexpr std::array<LinkPath, 6> allLinkPaths{LinkPath::devTCP,     LinkPath::relay,
                                                       LinkPath::directLocal, LinkPath::directIPv6,
                                                       LinkPath::directInternet, LinkPath::loopback};

std::string_view rawValue(LinkPath p);
std::string_view displayName(LinkPath p);
// Exact raw text only; anything else gives nothing.
std::optional<LinkPath> linkPathFrom(std::string_view raw);
void to_json(Json& j, LinkPath p);
void from_json(const Json& j, LinkPath& p);

struct LinkStats {
  LinkPath path = LinkPath::devTCP;
  std::optional<double> rttMs;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;

  bool operator==(const LinkStats&) const = default;
};

// `dropped`: the frame was not sent and the link waits for a keyframe.
enum class VideoSendResult { sent, dropped };

// One thing a session delivers. `closed` is always the last event of a stream.
struct LinkEvent {
  struct Control {
    Bytes bytes;
    bool operator==(const Control&) const = default;
  };
  struct VideoFrame {
    Bytes bytes;
    bool isKeyframe = false;
    bool operator==(const VideoFrame&) const = default;
  };
  struct Datagram {
    Bytes bytes;
    bool operator==(const Datagram&) const = default;
  };
  struct Path {
    LinkPath path;
    bool operator==(const Path&) const = default;
  };
  struct Closed {
    std::string reason;
    bool operator==(const Closed&) const = default;
  };

  std::variant<Control, VideoFrame, Datagram, Path, Closed> value;

  static LinkEvent control(Bytes b) { return {Control{std::move(b)}}; }
  static LinkEvent videoFrame(Bytes b, bool isKeyframe) { return {VideoFrame{std::move(b), isKeyframe}}; }
  static LinkEvent datagram(Bytes b) { return {Datagram{std::move(b)}}; }
  static LinkEvent path(LinkPath p) { return {Path{p}}; }
  static LinkEvent closed(std::string reason) { return {Closed{std::move(reason)}}; }

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const LinkEvent&) const = default;
};

}  // namespace zuzoze

template <>
struct std::hash<zuzoze::LinkPath> {
  std::size_t operator()(zuzoze::LinkPath p) const { return std::hash<std::string_view>{}(zuzoze::rawValue(p)); }
};
