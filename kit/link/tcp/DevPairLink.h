#pragma once
// The development link text: "vuzorud://dev?host=<address>&port=<port>&name=<name>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuzoze {

struct DevPairLink {
  std::string host;  // never empty in a parsed link
  std::uint16_t port = 0;  // never 0 in a parsed link
  std::optional<std::string> name;

  // Nothing for any text that is not a valid development link.
  static std::optional<DevPairLink> parse(std::string_view text);
  // The link text; parsing it gives back exactly these values.
  std::string string() const;

  bool operator==(const DevPairLink&) const = default;
};

}  // namespace zuzoze
