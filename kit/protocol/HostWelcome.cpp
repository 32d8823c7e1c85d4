#include "kit/protocol/HostWelcome.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

HostWelcome::HostWelcome(std::int64_t protocolVersion, std::string hostName, StreamDescription stream,
                         std::string inputMode, std::vector<std::string> features, std::optional<std::string> platform)
    : protocolVersion(protocolVersion),
      hostName(std::move(hostName)),
      stream(std::move(stream)),
      inputMode(std::move(inputMode)),
      platform(std::move(platform)) {
  if (!features.empty()) this->features = std::move(features);
}

ZUZOZE_JSON_FIELDS(HostWelcome, json::field("protocolVersion", &HostWelcome::protocolVersion),
                   json::field("hostName", &HostWelcome::hostName), json::field("stream", &HostWelcome::stream),
                   json::field("inputMode", &HostWelcome::inputMode), json::field("features", &HostWelcome::features),
                   json::field("platform", &HostWelcome::platform))

}  // namespace zuzoze
