#pragma once
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// From the client: whether it wants a display of its own; from the host: what it did.
struct VirtualDisplayState {
  bool enabled = false;
  std::optional<std::string> reason;  // host only, when it could not

  bool operator==(const VirtualDisplayState&) const = default;
};

void to_json(nlohmann::json& j, const VirtualDisplayState& s);
void from_json(const nlohmann::json& j, VirtualDisplayState& s);

}  // namespace zuzoze
