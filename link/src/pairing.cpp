#include "link/src/pairing.h"

#include <optional>
#include <vector>

#include "base/Utf8.h"
#include "link/src/labels.h"
#include "link/src/signal.h"
#include "link/src/util.h"
#include "link/src/wire.h"

namespace derurid::pairing {

namespace {

constexpr std::string_view kUpperHex = "0123456789ABCDEF";

Error not_a_link(std::string_view reason) {
  return Error::invalid("not a Kuv Plim pairing link: " + std::string(reason));
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a blank, "%XX"
// a byte in either case, anything else (a lone "%" included) itself; bytes that are not
// UTF-8 become U+FFFD.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) << 4 | hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  if (base::validUtf8(out)) return out;
  std::string text = base::lossyUtf8(out);
  util::wipe(out);  // it may be the secret
  return text;
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The parts of a URL that a pairing link needs, read as the URL rules read a URL of a
// scheme without special meaning. Nothing when the text is not a URL.
struct LinkUrl {
  std::string scheme;  // lower case
  std::optional<std::string> host;
  std::string query;
};

std::optional<LinkUrl> read_url(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  std::string_view v(s);
  while (!v.empty() && is_c0_or_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_c0_or_space(v.back())) v.remove_suffix(1);

  auto colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  LinkUrl url;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = v[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = v.substr(colon + 1);
  std::string_view before_fragment = rest.substr(0, rest.find('#'));
  auto q = before_fragment.find('?');
  if (q != std::string_view::npos) url.query = std::string(before_fragment.substr(q + 1));
  std::string_view hier = before_fragment.substr(0, q);
  if (hier.substr(0, 2) == "//") {
    std::string_view authority = hier.substr(2, hier.find('/', 2) == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : hier.find('/', 2) - 2);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = host.substr(close + 1);
      if (!after.empty() && after.front() != ':') return std::nullopt;
      host = host.substr(0, close + 1);
    } else if (auto pc = host.find(':'); pc != std::string_view::npos) {
      std::string_view port = host.substr(pc + 1);
      for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
      host = host.substr(0, pc);
    }
    if (host.empty() || host.front() != '[') {
      for (char c : host)
        if (std::string_view("\x00 #/:<>?@[\\]^|", 14).find(c) != std::string_view::npos ||
            static_cast<unsigned char>(c) < 0x20)
          return std::nullopt;
    }
    url.host = std::string(host);
  }
  return url;
}

}  // namespace

PairLink::~PairLink() { util::wipe(secret); }

std::string percent_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string PairLink::to_link() const {
  return "vuzorud://pair?v=1&host=" + host_id.to_hex() + "&secret=" + util::hex(secret) +
         "&svc=" + percent_encode(service_url) + "&name=" + percent_encode(host_name);
}

Result<PairLink> PairLink::parse(std::string_view text) {
  auto url = read_url(text);
  if (!url) return not_a_link("unreadable");
  if (url->scheme != "vuzorud" || !url->host || *url->host != "pair") return not_a_link("expected vuzorud://pair");

  std::optional<std::string> fields[5];  // v, host, secret, svc, name
  static constexpr std::string_view kKeys[5] = {"v", "host", "secret", "svc", "name"};
  std::string_view query = url->query;
  struct Wipe {
    std::optional<std::string>& s;
    ~Wipe() {
      if (s) util::wipe(*s);
    }
  } wipe_secret{fields[2]};
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    for (int i = 0; i < 5; ++i) {
      if (key != kKeys[i]) continue;
      if (fields[i]) {
        util::wipe(value);
        return not_a_link("a repeated field");
      }
      fields[i] = std::move(value);
    }
    util::wipe(value);
  }

  if (!fields[0] || *fields[0] != "1") return not_a_link("unsupported version");
  if (!fields[1]) return not_a_link("no host");
  auto host = identity::DeviceId::parse(*fields[1]);
  if (!host) return host.error();
  if (!fields[2]) return not_a_link("no secret");
  auto secret = util::unhex_n<16>(*fields[2]);
  if (!secret) return not_a_link("the secret is 32 hex digits");
  if (!fields[3]) return not_a_link("no service URL");
  auto svc = signal::check_service_url(*fields[3]);
  if (!svc) {
    util::wipe(*secret);
    return svc.error();
  }
  PairLink link;
  link.host_id = *host;
  link.service_url = *fields[3];
  link.host_name = wire::clean_name(fields[4].value_or(""));
  link.secret = *secret;
  util::wipe(*secret);
  return link;
}

std::string pair_code(const identity::DeviceId& host, const identity::DeviceId& client) {
  static constexpr std::uint8_t zero = 0;
  auto digest = util::sha256({as_bytes(labels::kPairCode), ByteView(&zero, 1), host.bytes, client.bytes});
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | digest[i];
  std::string code = std::to_string(n % 1'000'000);
  return std::string(6 - code.size(), '0') + code;
}

std::array<std::uint8_t, 32> proof(const Secret& secret, const identity::DeviceId& host,
                                   const identity::DeviceId& client) {
  static constexpr std::uint8_t zero = 0;
  return util::hmac_sha256(secret, {as_bytes(labels::kPairProof), ByteView(&zero, 1), host.bytes, client.bytes});
}

}  // namespace derurid::pairing

namespace derurid {

Result<pairing::PairLink> parse_pair_link(std::string_view text) { return pairing::PairLink::parse(text); }

Result<std::string> pair_code(std::string_view host_id, std::string_view client_id) {
  auto host = identity::DeviceId::parse(host_id);
  if (!host) return host.error();
  auto client = identity::DeviceId::parse(client_id);
  if (!client) return client.error();
  return pairing::pair_code(*host, *client);
}

}  // namespace derurid
