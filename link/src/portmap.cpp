#include "link/src/portmap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/Handles.h"
#include "base/Utf8.h"

namespace derurid::portmap {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxAnswer = 262'144;
constexpr std::size_t kSsdpBuffer = 2048;
constexpr std::uint16_t kSsdpPort = 1900;
constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr auto kSsdpSilence = 1500ms;
constexpr auto kConnectLimit = 2000ms;
constexpr auto kReadSilence = 3000ms;
constexpr auto kNatPmpWait = 800ms;
// Bounds of our own on what a router on the LAN can make us wait for: a device that keeps
// answering the search, or drips its HTTP answer a byte at a time, cannot hold the
// gathering task for longer than these.
constexpr auto kSsdpTotal = 4000ms;
constexpr auto kHttpTotal = 10000ms;
constexpr std::size_t kMaxLocations = 16;

std::string sys_error(int err) { return std::system_category().message(err); }

using Fd = base::UniqueFd;

void set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

sockaddr_in sockaddr_of(Ipv4 ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(ip.to_uint());
  return sa;
}

// ---- text helpers -----------------------------------------------------------------------

using util::trim_space;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strict dotted decimal: four parts of 1 to 3 digits, at most 255, no leading zero.
std::optional<Ipv4> parse_dotted(std::string_view s) {
  std::array<std::uint8_t, 4> b{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) v = v * 10 + (s[pos++] - '0');
    std::size_t n = pos - start;
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return std::nullopt;
    b[part] = static_cast<std::uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return Ipv4(b);
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

struct HostAddr {
  bool v4 = false;
  Ipv4 ip;
  std::uint16_t port = 0;
};

// "a.b.c.d:port" or "[v6]:port".
std::optional<HostAddr> parse_socket_addr(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string inner(s.substr(1, close - 1));
    in6_addr a6{};
    if (auto pct = inner.find('%'); pct != std::string::npos) inner.resize(pct);
    if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::nullopt;
    auto port = parse_port(s.substr(close + 2));
    if (!port) return std::nullopt;
    return HostAddr{false, {}, *port};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_dotted(s.substr(0, colon));
  auto port = parse_port(s.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return HostAddr{true, *ip, *port};
}

// ---- sockets ----------------------------------------------------------------------------

Outcome<Fd> connect_tcp(Ipv4 ip, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Outcome<Fd>::fail(sys_error(errno));
  auto sa = sockaddr_of(ip, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return Outcome<Fd>::fail(sys_error(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(kConnectLimit.count()));
    while (r < 0 && errno == EINTR);
    if (r < 0) return Outcome<Fd>::fail(sys_error(errno));
    if (r == 0) return Outcome<Fd>::fail(sys_error(ETIMEDOUT));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Outcome<Fd>::fail(sys_error(err));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return Outcome<Fd>::fail(sys_error(errno));
  set_timeout(fd.get(), SO_RCVTIMEO, kReadSilence);
  set_timeout(fd.get(), SO_SNDTIMEO, kReadSilence);
  return fd;
}

Outcome<Fd> natpmp_socket(Ipv4 gateway) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Outcome<Fd>::fail(sys_error(errno));
  auto any = sockaddr_of(Ipv4::any(), 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return Outcome<Fd>::fail(sys_error(errno));
  set_timeout(fd.get(), SO_RCVTIMEO, kNatPmpWait);
  auto gw = sockaddr_of(gateway, kNatPmpPort);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&gw), sizeof gw) != 0) return Outcome<Fd>::fail(sys_error(errno));
  return fd;
}

// One receive into `buf`; the length, or -1.
ssize_t recv_once(int fd, std::uint8_t* buf, std::size_t len) {
  ssize_t n;
  do n = ::recv(fd, buf, len, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

struct Found {
  std::string location;
  Ipv4 source;
};

// SSDP search: the usable locations in the order they came, or the error text.
Outcome<std::vector<Found>> discover(Ipv4 local) {
  using R = Outcome<std::vector<Found>>;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return R::fail(sys_error(errno));
  auto any = sockaddr_of(Ipv4::any(), 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return R::fail(sys_error(errno));
  set_timeout(fd.get(), SO_RCVTIMEO, kSsdpSilence);
  auto group = sockaddr_of(boost::asio::ip::make_address_v4(kSsdpGroup), kSsdpPort);
  for (auto target : kSearchTargets) {
    auto msg = ssdp_search(target);
    (void)::sendto(fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }
  const auto netmask = netmask_of(local);
  const auto until = Clock::now() + kSsdpTotal;
  std::vector<Found> found;
  std::uint8_t buf[kSsdpBuffer];
  while (Clock::now() < until) {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n;
    do n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    while (n < 0 && errno == EINTR);
    if (n < 0) break;
    if (from.ss_family != AF_INET) continue;
    Ipv4 src(ntohl(reinterpret_cast<sockaddr_in*>(&from)->sin_addr.s_addr));
    if (!ssdp_source_ok(src, local, netmask)) continue;
    auto loc = usable_location(ByteView(buf, static_cast<std::size_t>(n)), src);
    if (!loc) continue;
    if (std::none_of(found.begin(), found.end(), [&](const Found& f) { return f.location == *loc; }) &&
        found.size() < kMaxLocations)
      found.push_back({*loc, src});
  }
  return found;
}

}  // namespace

// ---- rules ------------------------------------------------------------------------------

bool is_private(Ipv4 ip) {
  auto b = ip.to_bytes();
  return b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

bool on_local_network(Ipv4 ip) {
  auto b = ip.to_bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

Ipv4 gateway_guess(Ipv4 local) {
  auto b = local.to_bytes();
  b[3] = 1;
  return Ipv4(b);
}

// ---- SSDP -------------------------------------------------------------------------------

std::string ssdp_search(std::string_view target) {
  std::string m = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ";
  m.append(target);
  m.append("\r\n\r\n");
  return m;
}

bool ssdp_source_ok(Ipv4 source, Ipv4 local, std::optional<Ipv4> netmask) {
  if (!on_local_network(source) || source == local) return false;
  if (!netmask) return source == gateway_guess(local);
  auto m = netmask->to_uint();
  return (source.to_uint() & m) == (local.to_uint() & m);
}

std::optional<std::string> ssdp_location(ByteView answer) {
  std::string text = base::lossyUtf8(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()));
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim_space(line.substr(0, colon)), "location")) return std::string(trim_space(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> usable_location(ByteView answer, Ipv4 source) {
  auto loc = ssdp_location(answer);
  if (!loc || loc->size() <= 6 || !loc->starts_with("http://")) return std::nullopt;
  if (url_ip(*loc) != source) return std::nullopt;
  return loc;
}

std::optional<Ipv4> netmask_of(Ipv4 local) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<Ipv4> mask;
  for (auto* i = list; i && !mask; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    Ipv4 a(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    if (a == local) mask = Ipv4(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return mask;
}

// ---- device description -----------------------------------------------------------------

Outcome<Upnp> find_control(std::string_view desc, std::string_view location, Ipv4 source) {
  std::string base;
  if (auto b = tag(desc, "URLBase")) {
    base = std::string(trim_space(*b));
    while (!base.empty() && base.back() == '/') base.pop_back();
  } else {
    auto parts = split_url(location);
    base = "http://" + (parts.ok() ? parts.value().first : std::string());
  }
  for (auto type : kServiceTypes) {
    std::string marker = "<serviceType>" + std::string(type) + "</serviceType>";
    auto at = desc.find(marker);
    if (at == std::string_view::npos) continue;
    auto piece = desc.substr(at);
    if (auto end = piece.find("</service>"); end != std::string_view::npos) piece = piece.substr(0, end);
    auto raw = tag(piece, "controlURL");
    if (!raw) continue;
    std::string ctl(trim_space(*raw));
    if (!ctl.starts_with("http")) {
      std::string_view rel = ctl;
      while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
      ctl = base + "/" + std::string(rel);
    }
    if (url_ip(ctl) != source) return Outcome<Upnp>::fail("the router's control URL points elsewhere (" + ctl + ")");
    return Upnp{ctl, std::string(type)};
  }
  return Outcome<Upnp>::fail("the router has no WAN connection service");
}

// ---- HTTP and SOAP ----------------------------------------------------------------------

Outcome<std::pair<std::string, std::string>> split_url(std::string_view url) {
  using R = Outcome<std::pair<std::string, std::string>>;
  if (url.size() <= 6 || !url.starts_with("http://")) return R::fail("not an http URL: " + std::string(url));
  std::string_view rest = url.substr(7);
  for (std::size_t i = 0; i < rest.size();) {
    auto cp = base::decodeUtf8(rest, i);
    if (cp && (util::is_unicode_space(*cp) || *cp < 33 || (*cp >= 127 && *cp <= 159)))
      return R::fail("a router address with spaces or line breaks");
  }
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::pair{std::string(rest), std::string("/")};
  return std::pair{std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

std::optional<Ipv4> url_ip(std::string_view url) {
  auto parts = split_url(url);
  if (!parts.ok()) return std::nullopt;
  std::string_view host = parts.value().first;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.size() > 15) return std::nullopt;
  return parse_dotted(host);
}

std::optional<std::string> tag(std::string_view text, std::string_view name) {
  std::string open = std::string(name) + ">";
  auto at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  auto from = at + open.size();
  auto end = text.find("</", from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end - from));
}

Outcome<std::string> parse_response(ByteView answer) {
  std::string_view all(reinterpret_cast<const char*>(answer.data()), answer.size());
  auto fail = [&] {
    auto eol = all.find("\r\n");
    return Outcome<std::string>::fail(base::lossyUtf8(all.substr(0, eol)));
  };
  auto head_end = all.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return fail();
  std::string_view head = all.substr(0, head_end);
  if (!base::validUtf8(head)) return fail();
  std::string_view first = head.substr(0, head.find("\r\n"));
  // The second blank-separated word of the status line.
  std::optional<std::uint16_t> status;
  {
    std::size_t i = first.find_first_not_of(" \t");
    std::size_t j = i == std::string_view::npos ? i : first.find_first_of(" \t", i);
    std::size_t k = j == std::string_view::npos ? j : first.find_first_not_of(" \t", j);
    if (k != std::string_view::npos) status = parse_port(first.substr(k, first.find_first_of(" \t", k) - k));
  }
  if (!status) return fail();
  bool chunked = false;
  for (std::string_view rest = head; !rest.empty();) {
    auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim_space(line.substr(0, colon)), "transfer-encoding") &&
        lower(line.substr(colon + 1)).find("chunked") != std::string::npos)
      chunked = true;
  }
  std::string_view body = all.substr(head_end + 4);
  std::string decoded;
  if (chunked) {
    for (;;) {
      auto eol = body.find("\r\n");
      if (eol == std::string_view::npos) return fail();
      std::string_view size_text = body.substr(0, eol);
      size_text = size_text.substr(0, size_text.find(';'));
      size_text = trim_space(size_text);
      if (size_text.empty() || size_text.size() > 15) return fail();
      std::size_t size = 0;
      for (char c : size_text) {
        int d = std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c))
                                                                     ? c - '0'
                                                                     : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                                                              : -1;
        if (d < 0) return fail();
        size = size * 16 + static_cast<std::size_t>(d);
      }
      body.remove_prefix(eol + 2);
      if (size == 0) break;
      if (size > body.size()) return fail();
      decoded.append(body.substr(0, size));
      body.remove_prefix(size);
      if (!body.starts_with("\r\n")) return fail();
      body.remove_prefix(2);
    }
    body = decoded;
  }
  if (*status != 200) return fail();
  return base::lossyUtf8(body);
}

Outcome<std::string> http(const std::string& url, std::string_view method,
                          const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  using R = Outcome<std::string>;
  auto parts = split_url(url);
  if (!parts.ok()) return R::fail(parts.error());
  const auto& [host, path] = parts.value();
  auto addr = parse_socket_addr(host.find(':') != std::string::npos ? host : host + ":80");
  if (!addr) return R::fail("bad router address " + host);
  if (!addr->v4 || !on_local_network(addr->ip)) return R::fail(host + " isn't on the local network");
  auto conn = connect_tcp(addr->ip, addr->port);
  if (!conn.ok()) return R::fail(conn.error());
  const int fd = conn.value().get();

  std::string req;
  req.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(host).append("\r\n");
  req.append("Connection: close\r\n");
  req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  for (const auto& [name, value] : headers) req.append(name).append(": ").append(value).append("\r\n");
  req.append("\r\n").append(body);
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::fail(sys_error(errno));
    sent += static_cast<std::size_t>(n);
  }

  Bytes answer;
  const auto until = Clock::now() + kHttpTotal;
  std::uint8_t buf[16384];
  while (answer.size() < kMaxAnswer) {
    if (Clock::now() >= until) return R::fail(sys_error(ETIMEDOUT));
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxAnswer - answer.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::fail(sys_error(errno));
    if (n == 0) break;
    answer.insert(answer.end(), buf, buf + n);
  }
  return parse_response(answer);
}

std::string soap_body(std::string_view service_type, std::string_view action,
                      const std::vector<std::pair<std::string, std::string>>& args) {
  std::string b = "<?xml version=\"1.0\"?>\r\n";
  b += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
  b += "<s:Body>";
  b.append("<u:").append(action).append(" xmlns:u=\"").append(service_type).append("\">");
  for (const auto& [name, value] : args) b.append("<" + name + ">" + value + "</" + name + ">");
  b.append("</u:").append(action).append(">");
  b += "</s:Body></s:Envelope>";
  return b;
}

Outcome<std::string> soap(const std::string& control_url, std::string_view service_type, std::string_view action,
                          const std::vector<std::pair<std::string, std::string>>& args) {
  std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPAction", "\"" + std::string(service_type) + "#" + std::string(action) + "\""}};
  return http(control_url, "POST", headers, soap_body(service_type, action, args));
}

Status add_mapping(const std::string& control_url, std::string_view service_type, std::uint16_t port, Ipv4 local) {
  auto p = std::to_string(port);
  auto r = soap(control_url, service_type, "AddPortMapping",
                {{"NewRemoteHost", ""},
                 {"NewExternalPort", p},
                 {"NewProtocol", "UDP"},
                 {"NewInternalPort", p},
                 {"NewInternalClient", local.to_string()},
                 {"NewEnabled", "1"},
                 {"NewPortMappingDescription", std::string(kDescription)},
                 {"NewLeaseDuration", std::to_string(kLease)}});
  if (r.ok()) return std::nullopt;
  return r.error();
}

// ---- NAT-PMP ----------------------------------------------------------------------------

std::array<std::uint8_t, 12> natpmp_request(std::uint16_t port, std::uint32_t lifetime) {
  std::uint16_t suggested = lifetime == 0 ? 0 : port;
  return {0,
          1,
          0,
          0,
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port),
          static_cast<std::uint8_t>(suggested >> 8),
          static_cast<std::uint8_t>(suggested),
          static_cast<std::uint8_t>(lifetime >> 24),
          static_cast<std::uint8_t>(lifetime >> 16),
          static_cast<std::uint8_t>(lifetime >> 8),
          static_cast<std::uint8_t>(lifetime)};
}

Outcome<std::uint16_t> natpmp_mapped_port(ByteView a) {
  using R = Outcome<std::uint16_t>;
  if (a.size() < 16 || a[1] != 0x81) return R::fail("unexpected answer");
  unsigned code = (a[2] << 8) | a[3];
  if (code != 0) return R::fail("the router refused (code " + std::to_string(code) + ")");
  return static_cast<std::uint16_t>((a[10] << 8) | a[11]);
}

std::optional<Ipv4> natpmp_external(ByteView a) {
  if (a.size() != 12 || a[1] != 0x80 || a[2] != 0 || a[3] != 0) return std::nullopt;
  return Ipv4(std::array<std::uint8_t, 4>{a[8], a[9], a[10], a[11]});
}

Outcome<std::uint16_t> natpmp_map(Ipv4 gateway, std::uint16_t port, std::uint32_t lifetime) {
  using R = Outcome<std::uint16_t>;
  auto sock = natpmp_socket(gateway);
  if (!sock.ok()) return R::fail(sock.error());
  const int fd = sock.value().get();
  auto req = natpmp_request(port, lifetime);
  std::uint8_t buf[16];
  ssize_t n = -1;
  for (int attempt = 0; attempt < 2 && n != 16; ++attempt) {
    (void)::send(fd, req.data(), req.size(), 0);
    n = recv_once(fd, buf, sizeof buf);
  }
  if (n != 16) return R::fail("no answer from " + gateway.to_string());
  return natpmp_mapped_port(ByteView(buf, 16));
}

// ---- the whole search -------------------------------------------------------------------

Outcome<Mapping> map(std::uint16_t port, Ipv4 local) {
  using R = Outcome<Mapping>;
  const Ipv4 gw = gateway_guess(local);
  std::string upnp_error;
  auto found = discover(local);
  if (!found.ok()) {
    upnp_error = found.error();
  } else if (found.value().empty()) {
    upnp_error = "no router answered the UPnP search (UPnP may be off)";
  } else {
    for (const auto& f : found.value()) {
      auto desc = http(f.location, "GET", {}, "");
      if (!desc.ok()) {
        upnp_error = desc.error();
        continue;
      }
      auto ctl = find_control(desc.value(), f.location, f.source);
      if (!ctl.ok()) {
        upnp_error = ctl.error();
        continue;
      }
      const auto& [url, type] = ctl.value();
      if (auto refused = add_mapping(url, type, port, local)) {
        upnp_error = "the router refused the mapping (" + *refused + ")";
        continue;
      }
      std::optional<Ipv4> external;
      if (auto answer = soap(url, type, "GetExternalIPAddress", {}); answer.ok())
        if (auto t = tag(answer.value(), "NewExternalIPAddress")) {
          auto text = trim_space(*t);
          if (text.size() < 16) external = parse_dotted(text);
        }
      if (!external) {
        upnp_error = "the router didn't say its external address";
        continue;
      }
      return Mapping{ctl.value(), std::nullopt, *external, port, "UPnP", local, port};
    }
  }

  auto mapped = natpmp_map(gw, port, kLease);
  if (!mapped.ok()) return R::fail("UPnP: " + upnp_error + "; NAT-PMP: " + mapped.error());
  auto sock = natpmp_socket(gw);
  if (!sock.ok()) return R::fail(sock.error());
  const std::uint8_t ask[2] = {0, 0};
  (void)::send(sock.value().get(), ask, sizeof ask, 0);
  std::uint8_t buf[12];
  ssize_t n = recv_once(sock.value().get(), buf, sizeof buf);
  auto external = n == 12 ? natpmp_external(ByteView(buf, 12)) : std::nullopt;
  if (!external) return R::fail("the router didn't say its external address");
  return Mapping{std::nullopt, gw, *external, mapped.value(), "NAT-PMP", local, port};
}

Status Mapping::renew() const {
  if (upnp) return add_mapping(upnp->control_url, upnp->service_type, port, local);
  auto r = natpmp_map(gateway.value_or(gateway_guess(local)), port, kLease);
  if (r.ok()) return std::nullopt;
  return r.error();
}

void Mapping::remove() const {
  if (upnp) {
    (void)soap(upnp->control_url, upnp->service_type, "DeletePortMapping",
               {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", "UDP"}});
    return;
  }
  (void)natpmp_map(gateway.value_or(gateway_guess(local)), port, 0);
}

}  // namespace derurid::portmap
