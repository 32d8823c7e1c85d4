#include "link/src/signal.h"

#include <boost/url/parse.hpp>
#include <cctype>

// The service address rules, apart from the socket itself: the pairing link reads an address
// with them, and its fuzzer needs none of the socket's code.
namespace derurid::signal {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_this_computer(const boost::urls::url& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return iequals(u.host(), "localhost");
    default: return false;
  }
}

}  // namespace

Result<boost::urls::url> check_service_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(util::trim_ascii(text));
  if (!parsed) return Error::invalid("the service URL is not a URL: " + std::string(text));
  boost::urls::url u = *parsed;
  bool has_host = !u.encoded_host().empty();
  if (iequals(u.scheme(), "https") && has_host) {
    u.set_scheme("https");
    return u;
  }
  if (iequals(u.scheme(), "http")) {
    if (has_host && is_this_computer(u)) {
      u.set_scheme("http");
      return u;
    }
    return Error::invalid("the service URL must be https:// (http:// only to this computer): " + std::string(text));
  }
  return Error::invalid("the service URL must be https://host: " + std::string(text));
}

boost::urls::url socket_url(const boost::urls::url& service, std::string_view room, bool join) {
  boost::urls::url u = service;
  u.set_scheme(iequals(service.scheme(), "https") ? "wss" : "ws");
  std::string path(service.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/v1/rooms/";
  path += room;
  path += join ? "/join" : "/host";
  u.set_encoded_path(path);
  u.remove_query();
  u.remove_fragment();
  return u;
}

}  // namespace derurid::signal
