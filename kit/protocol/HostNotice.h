#pragma once
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// A word from the host for the client's user. `untyped` names the characters of typed text that
// the host could not type, for the user's eyes only: it may be part of a password, so neither
// side logs it. A client that knows only `text` reads the same body.
struct HostNotice {
  std::string text;
  std::optional<std::string> untyped;

  bool operator==(const HostNotice&) const = default;
};

void to_json(nlohmann::json& j, const HostNotice& n);
void from_json(const nlohmann::json& j, HostNotice& n);

}  // namespace zuzoze
