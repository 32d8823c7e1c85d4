#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// Asks the host to minimise or close one of its windows.
struct WindowAction {
  enum class Kind { minimize, close };

  std::uint64_t id = 0;  // WindowInfo::id
  Kind action = Kind::minimize;

  static std::string_view rawValue(Kind k);
  static std::optional<Kind> kindFromRaw(std::string_view text);

  bool operator==(const WindowAction&) const = default;
};

void to_json(nlohmann::json& j, const WindowAction::Kind& k);
void from_json(const nlohmann::json& j, WindowAction::Kind& k);
void to_json(nlohmann::json& j, const WindowAction& a);
void from_json(const nlohmann::json& j, WindowAction& a);

}  // namespace zuzoze
