#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/protocol/ProtocolVersion.h"
#include "kit/protocol/Viewport.h"

namespace zuzoze {

// The client's first control message.
struct ClientHello {
  std::int64_t protocolVersion = zuzoze::protocolVersion;
  std::string deviceName;
  Viewport viewport;
  std::vector<std::string> codecs;
  // Absent when empty on writing; a received empty array stays empty.
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> platform;
  std::optional<std::uint32_t> extraDisplay;  // display id of an extra-display session

  ClientHello() = default;
  // An empty `features` list is stored as absent, so it never reaches the wire.
  ClientHello(std::int64_t protocolVersion, std::string deviceName, Viewport viewport,
              std::vector<std::string> codecs, std::vector<std::string> features,
              std::optional<std::string> platform = std::nullopt,
              std::optional<std::uint32_t> extraDisplay = std::nullopt);

  bool operator==(const ClientHello&) const = default;
};

void to_json(nlohmann::json& j, const ClientHello& h);
void from_json(const nlohmann::json& j, ClientHello& h);

}  // namespace zuzoze
