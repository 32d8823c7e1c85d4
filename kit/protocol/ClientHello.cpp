#include "kit/protocol/ClientHello.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

ClientHello::ClientHello(std::int64_t protocolVersion, std::string deviceName, Viewport viewport,
                         std::vector<std::string> codecs, std::vector<std::string> features,
                         std::optional<std::string> platform, std::optional<std::uint32_t> extraDisplay)
    : protocolVersion(protocolVersion),
      deviceName(std::move(deviceName)),
      viewport(std::move(viewport)),
      codecs(std::move(codecs)),
      platform(std::move(platform)),
      extraDisplay(extraDisplay) {
  if (!features.empty()) this->features = std::move(features);
}

ZUZOZE_JSON_FIELDS(ClientHello, json::field("protocolVersion", &ClientHello::protocolVersion),
                   json::field("deviceName", &ClientHello::deviceName), json::field("viewport", &ClientHello::viewport),
                   json::field("codecs", &ClientHello::codecs), json::field("features", &ClientHello::features),
                   json::field("platform", &ClientHello::platform),
                   json::field("extraDisplay", &ClientHello::extraDisplay))

}  // namespace zuzoze
