#pragma once
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// What a client needs to wake a sleeping host; body of the "wake" message and
// part of a saved host.
struct WakeInfo {
  std::string mac;                   // "aa:bb:cc:dd:ee:ff"
  std::optional<std::string> ipv4;   // dotted decimal
  std::optional<std::string> token;  // 64 hex digits; a secret, never logged

  bool operator==(const WakeInfo&) const = default;
};

void to_json(nlohmann::json& j, const WakeInfo& w);
void from_json(const nlohmann::json& j, WakeInfo& w);

}  // namespace zuzoze
