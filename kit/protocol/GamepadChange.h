#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// A game controller came or went on the client.
struct GamepadChange {
  std::uint8_t id = 0;  // pad number 0-3, as in its state datagrams
  bool connected = false;
  std::optional<std::string> name;  // given when it came

  bool operator==(const GamepadChange&) const = default;
};

void to_json(nlohmann::json& j, const GamepadChange& g);
void from_json(const nlohmann::json& j, GamepadChange& g);

}  // namespace zuzoze
