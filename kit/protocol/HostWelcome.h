#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/protocol/ProtocolVersion.h"
#include "kit/protocol/StreamDescription.h"

namespace zuzoze {

// The host's answer to an admitted hello.
struct HostWelcome {
  std::int64_t protocolVersion = zuzoze::protocolVersion;
  std::string hostName;
  StreamDescription stream;
  std::string inputMode;  // "inject", "move-only", "dry-run" or "untrusted"
  // The features in force; absent when empty on writing.
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> platform;

  HostWelcome() = default;
  // An empty `features` list is stored as absent.
  HostWelcome(std::int64_t protocolVersion, std::string hostName, StreamDescription stream, std::string inputMode,
              std::vector<std::string> features, std::optional<std::string> platform = std::nullopt);

  bool operator==(const HostWelcome&) const = default;
};

void to_json(nlohmann::json& j, const HostWelcome& w);
void from_json(const nlohmann::json& j, HostWelcome& w);

}  // namespace zuzoze
