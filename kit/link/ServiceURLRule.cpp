#include "kit/link/ServiceURLRule.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstring>

namespace zuzoze::ServiceURLRule {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trimAll(std::string_view s) {
  const auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

bool isLoopback(std::string_view hostText) {
  std::string host(hostText);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

std::optional<std::string> problem(std::string_view address) {
  static const std::string kEnter = "Enter a URL like https://service.example.net.";
  auto parsed = boost::urls::parse_uri_reference(trimAll(address));
  if (!parsed || !parsed->has_scheme() || !parsed->has_authority() || parsed->encoded_host().empty())
    return kEnter;
  const std::string scheme = lower(parsed->scheme());
  if (scheme == "https") return std::nullopt;
  if (scheme != "http") return std::string("The service URL must start with https://.");
  if (isLoopback(parsed->host())) return std::nullopt;
  return std::string("Use https://. Plain http:// is allowed only to this computer (127.0.0.1, ::1 or localhost).");
}

}  // namespace zuzoze::ServiceURLRule
