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

void to_json(Json& j, const ClientHello& h) {
  j = Json::object();
  json::put(j, "protocolVersion", h.protocolVersion);
  json::put(j, "deviceName", h.deviceName);
  json::put(j, "viewport", h.viewport);
  json::put(j, "codecs", h.codecs);
  json::put(j, "features", h.features);
  json::put(j, "platform", h.platform);
  json::put(j, "extraDisplay", h.extraDisplay);
}

void from_json(const Json& j, ClientHello& h) {
  json::expectObject(j);
  h.protocolVersion = json::get<std::int64_t>(j, "protocolVersion");
  h.deviceName = json::get<std::string>(j, "deviceName");
  h.viewport = json::get<Viewport>(j, "viewport");
  h.codecs = json::get<std::vector<std::string>>(j, "codecs");
  h.features = json::getOptional<std::vector<std::string>>(j, "features");
  h.platform = json::getOptional<std::string>(j, "platform");
  h.extraDisplay = json::getOptional<std::uint32_t>(j, "extraDisplay");
}

}  // namespace zuzoze
