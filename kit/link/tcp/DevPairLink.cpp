#include "kit/link/tcp/DevPairLink.h"

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <vector>

#include "kit/link/LinkTypes.h"

namespace zuzoze {

namespace {
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Percent-encodes all but unreserved characters and ":" (kept for IPv6 hosts).
std::string encodeComponent(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The query was validated by the URL parser, so every "%" starts a valid escape.
// A "+" stays a "+".
std::string decodeComponent(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned byte = 0;
    const char* digits = s.data() + i + 1;
    if (s[i] == '%' && i + 2 < s.size() && std::from_chars(digits, digits + 2, byte, 16).ptr == digits + 2) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // nothing when the item has no "="
};

std::vector<QueryItem> queryItems(std::string_view query) {
  std::vector<QueryItem> items;
  std::size_t start = 0;
  for (;;) {
    const auto amp = query.find('&', start);
    const auto item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos)
      items.push_back({decodeComponent(item), std::nullopt});
    else
      items.push_back({decodeComponent(item.substr(0, eq)), decodeComponent(item.substr(eq + 1))});
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return items;
}

const QueryItem* find(const std::vector<QueryItem>& items, std::string_view name) {
  for (const auto& i : items)
    if (i.name == name) return &i;
  return nullptr;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<DevPairLink> DevPairLink::parse(std::string_view text) {
  auto url = boost::urls::parse_uri_reference(trim(text));
  if (!url || !url->has_scheme() || !equalsNoCase(url->scheme(), "vuzorud")) return std::nullopt;
  if (!url->has_authority() || !equalsNoCase(url->encoded_host(), "dev")) return std::nullopt;
  const auto items = url->has_query() ? queryItems(url->encoded_query()) : std::vector<QueryItem>{};

  const auto* host = find(items, "host");
  if (!host || !host->value || host->value->empty()) return std::nullopt;
  std::uint16_t port = defaultDevPort;
  if (const auto* p = find(items, "port"); p && p->value) {
    auto parsed = parsePort(*p->value);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  std::optional<std::string> name;
  if (const auto* n = find(items, "name"); n && n->value) name = n->value;
  return DevPairLink{*host->value, port, name};
}

std::string DevPairLink::string() const {
  std::string text = "vuzorud://dev?host=" + encodeComponent(host) + "&port=" + std::to_string(port);
  if (name) text += "&name=" + encodeComponent(*name);
  return text;
}

}  // namespace zuzoze
