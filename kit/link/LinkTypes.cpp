#include "kit/link/LinkTypes.h"

namespace zuzoze {

namespace {
struct PathRow {
  LinkPath path;
  std::string_view raw;
  std::string_view display;
};
constexpr PathRow kPaths[] = {
    {LinkPath::devTCP, "devTCP", "dev TCP"},
    {LinkPath::relay, "relay", "relay"},
    {LinkPath::directLocal, "directLocal", "direct (LAN)"},
    {LinkPath::directIPv6, "directIPv6", "direct (IPv6)"},
    {LinkPath::directInternet, "directInternet", "direct (internet)"},
    {LinkPath::loopback, "loopback", "loopback"},
};
}  // namespace

std::string_view rawValue(LinkPath p) { return kPaths[static_cast<std::size_t>(p)].raw; }
std::string_view displayName(LinkPath p) { return kPaths[static_cast<std::size_t>(p)].display; }

std::optional<LinkPath> linkPathFrom(std::string_view raw) {
  for (const auto& r : kPaths)
    if (r.raw == raw) return r.path;
  return std::nullopt;
}

void to_json(Json& j, LinkPath p) { j = std::string(rawValue(p)); }

void from_json(const Json& j, LinkPath& p) {
  auto path = linkPathFrom(json::value<std::string>(j));
  if (!path) json::fail("unknown link path " + j.get<std::string>());
  p = *path;
}

}  // namespace zuzoze
