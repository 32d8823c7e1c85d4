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

void to_json(Json& j, const HostWelcome& w) {
  j = Json::object();
  json::put(j, "protocolVersion", w.protocolVersion);
  json::put(j, "hostName", w.hostName);
  json::put(j, "stream", w.stream);
  json::put(j, "inputMode", w.inputMode);
  json::put(j, "features", w.features);
  json::put(j, "platform", w.platform);
}

void from_json(const Json& j, HostWelcome& w) {
  json::expectObject(j);
  w.protocolVersion = json::get<std::int64_t>(j, "protocolVersion");
  w.hostName = json::get<std::string>(j, "hostName");
  w.stream = json::get<StreamDescription>(j, "stream");
  w.inputMode = json::get<std::string>(j, "inputMode");
  w.features = json::getOptional<std::vector<std::string>>(j, "features");
  w.platform = json::getOptional<std::string>(j, "platform");
}

}  // namespace zuzoze
