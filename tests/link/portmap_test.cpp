// Router port mapping: the pure rules and readers, then the whole search against routers
// in network namespaces: small fake routers for the error paths, and a real miniupnpd
// (UPnP IGD and NAT-PMP) as the router of a LAN.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "link/src/portmap.h"
#include "tests/link/netns.h"

using namespace derurid;
using namespace std::chrono_literals;
using portmap::Ipv4;

namespace {

Ipv4 ip(const char* s) { return boost::asio::ip::make_address_v4(s); }
ByteView bytes(std::string_view s) { return as_bytes(s); }

std::string description(std::string_view extra_services, std::string_view url_base = "") {
  std::string d = R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">)";
  d += url_base;
  d += R"(<device><serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>)"
       R"(<controlURL>/ctl/L3F</controlURL></service>)";
  d += extra_services;
  d += "</serviceList></device></root>";
  return d;
}
std::string service(std::string_view type, std::string_view control) {
  return "<service><serviceType>" + std::string(type) + "</serviceType><serviceId>x</serviceId><controlURL>" +
         std::string(control) + "</controlURL></service>";
}
constexpr std::string_view kIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr std::string_view kIp2 = "urn:schemas-upnp-org:service:WANIPConnection:2";

}  // namespace

TEST(Portmap, AddressRules) {
  EXPECT_EQ(portmap::gateway_guess(ip("10.0.0.7")), ip("10.0.0.1"));
  EXPECT_EQ(portmap::gateway_guess(ip("192.168.1.23")), ip("192.168.1.1"));

  struct Case {
    const char* source;
    std::optional<const char*> mask;
    bool ok;
  } cases[] = {
      {"192.168.1.1", "255.255.255.0", true},    // the router on our subnet
      {"192.168.1.77", "255.255.255.0", true},   // any device of the subnet
      {"8.8.8.8", "255.255.255.0", false},       // public
      {"192.168.1.23", "255.255.255.0", false},  // ourselves
      {"192.168.2.1", "255.255.255.0", false},   // another subnet
      {"192.168.2.1", "255.255.0.0", true},      // ... unless the netmask covers it
      {"192.168.1.1", std::nullopt, true},       // no interface known: only the .1 address
      {"192.168.1.2", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto mask = c.mask ? std::optional(ip(*c.mask)) : std::nullopt;
    EXPECT_EQ(portmap::ssdp_source_ok(ip(c.source), ip("192.168.1.23"), mask), c.ok) << c.source;
  }

  for (const char* a : {"10.1.2.3", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.9.9", "172.16.0.1",
                        "172.31.255.255", "192.168.0.9"})
    EXPECT_TRUE(portmap::is_private(ip(a))) << a;
  for (const char* a : {"100.63.255.255", "100.128.0.0", "172.15.0.1", "172.32.0.1", "192.169.0.1", "8.8.8.8"})
    EXPECT_FALSE(portmap::is_private(ip(a))) << a;
  EXPECT_FALSE(portmap::on_local_network(ip("100.64.0.1")));
}

TEST(Portmap, SsdpAnswers) {
  const std::string from_router = "HTTP/1.1 200 OK\r\nST: x\r\n  LoCaTiOn :  http://192.168.1.1:5000/rootDesc.xml \r\n\r\n";
  EXPECT_EQ(portmap::ssdp_location(bytes(from_router)), "http://192.168.1.1:5000/rootDesc.xml");
  EXPECT_EQ(portmap::usable_location(bytes(from_router), ip("192.168.1.1")), "http://192.168.1.1:5000/rootDesc.xml");
  // The same location announced by another device is not taken.
  EXPECT_EQ(portmap::usable_location(bytes(from_router), ip("192.168.1.2")), std::nullopt);
  EXPECT_EQ(portmap::usable_location(bytes("LOCATION: https://192.168.1.1/x\r\n"), ip("192.168.1.1")), std::nullopt);
  EXPECT_EQ(portmap::usable_location(bytes("LOCATION: http://router.lan/x\r\n"), ip("192.168.1.1")), std::nullopt);
  EXPECT_EQ(portmap::ssdp_location(bytes("HTTP/1.1 200 OK\r\nST: y\r\n\r\n")), std::nullopt);
  // Invalid UTF-8 around the header does not hide it.
  EXPECT_EQ(portmap::ssdp_location(bytes("X: \xff\xfe\r\nlocation:http://10.0.0.1:1/a\r\n")), "http://10.0.0.1:1/a");
  EXPECT_EQ(portmap::ssdp_search(portmap::kSearchTargets[0]),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(Portmap, DeviceDescription) {
  const auto src = ip("192.168.1.1");
  const std::string loc = "http://192.168.1.1:5000/rootDesc.xml";
  struct Case {
    std::string desc;
    std::string control;  // or the error text
    std::string type;
  } cases[] = {
      // Relative control URL without URLBase: on the location's host.
      {description(service(kIp1, "/ctl/IPConn")), "http://192.168.1.1:5000/ctl/IPConn", std::string(kIp1)},
      // URLBase with a trailing slash gives the same.
      {description(service(kIp1, "ctl/IPConn"), "<URLBase> http://192.168.1.1:5000/ </URLBase>"),
       "http://192.168.1.1:5000/ctl/IPConn", std::string(kIp1)},
      // Version 2 is preferred wherever it stands.
      {description(service(kIp1, "/v1") + service(kIp2, "/v2")), "http://192.168.1.1:5000/v2", std::string(kIp2)},
      // A service without a control URL does not end its piece in the next service's URL.
      {description("<service><serviceType>" + std::string(kIp2) + "</serviceType></service>" + service(kIp1, "/v1")),
       "http://192.168.1.1:5000/v1", std::string(kIp1)},
      // An absolute control URL on another address.
      {description(service(kIp1, "http://192.168.1.9:5000/ctl")),
       "the router's control URL points elsewhere (http://192.168.1.9:5000/ctl)", ""},
      {description(service(kIp1, "http://evil.example/ctl")),
       "the router's control URL points elsewhere (http://evil.example/ctl)", ""},
      {description(""), "the router has no WAN connection service", ""},
  };
  for (const auto& c : cases) {
    auto r = portmap::find_control(c.desc, loc, src);
    if (c.type.empty()) {
      ASSERT_FALSE(r.ok()) << c.desc;
      EXPECT_EQ(r.error(), c.control);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().control_url, c.control);
      EXPECT_EQ(r.value().service_type, c.type);
    }
  }
  EXPECT_EQ(portmap::tag("<a><m:NewExternalIPAddress> 1.2.3.4 </m:NewExternalIPAddress>", "NewExternalIPAddress"),
            " 1.2.3.4 ");
  EXPECT_EQ(portmap::tag("<NewExternalIPAddress>1.2.3.4", "NewExternalIPAddress"), std::nullopt);
}

TEST(Portmap, HttpAnswersAndUrls) {
  struct Case {
    std::string answer;
    bool ok;
    std::string text;  // body or error
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true,
       "hello world"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad", false, "HTTP/1.1 500 Internal Server Error"},
      // Chunked bodies that end early, overrun or cannot be read.
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n", false, "HTTP/1.1 200 OK"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nff\r\nhello\r\n0\r\n\r\n", false, "HTTP/1.1 200 OK"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false, "HTTP/1.1 200 OK"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", false, "HTTP/1.1 200 OK"},
      {"HTTP/1.1 200 OK\r\nno end of header", false, "HTTP/1.1 200 OK"},
      {"garbage without lines", false, "garbage without lines"},
      {"HTTP/1.1 abc OK\r\n\r\n", false, "HTTP/1.1 abc OK"},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\nbody", false, "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    auto r = portmap::parse_response(bytes(c.answer));
    ASSERT_EQ(r.ok(), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? r.value() : r.error(), c.text);
  }

  auto split = portmap::split_url("http://192.168.1.1:5000/ctl?a=1#f");
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split.value(), (std::pair<std::string, std::string>{"192.168.1.1:5000", "/ctl?a=1#f"}));
  EXPECT_EQ(portmap::split_url("http://10.0.0.1").value().second, "/");
  EXPECT_EQ(portmap::split_url("https://192.168.1.1/x").error(), "not an http URL: https://192.168.1.1/x");
  EXPECT_EQ(portmap::split_url("http://192.168.1.1/a b").error(), "a router address with spaces or line breaks");
  EXPECT_EQ(portmap::split_url("http://192.168.1.1/\xc2\x85").error(), "a router address with spaces or line breaks");
  EXPECT_EQ(portmap::url_ip("http://192.168.1.1:5000/x"), ip("192.168.1.1"));
  EXPECT_EQ(portmap::url_ip("http://192.168.001.1/x"), std::nullopt);

  // Refused before any connection is tried.
  EXPECT_EQ(portmap::http("http://router.lan/x", "GET", {}, "").error(), "bad router address router.lan");
  EXPECT_EQ(portmap::http("http://8.8.8.8:80/x", "GET", {}, "").error(), "8.8.8.8:80 isn't on the local network");
  EXPECT_EQ(portmap::http("http://[fd00::1]:80/x", "GET", {}, "").error(), "[fd00::1]:80 isn't on the local network");
}

TEST(Portmap, NatPmpMessages) {
  auto req = portmap::natpmp_request(0x1234, 3600);
  EXPECT_EQ(Bytes(req.begin(), req.end()), (Bytes{0, 1, 0, 0, 0x12, 0x34, 0x12, 0x34, 0, 0, 0x0E, 0x10}));
  auto del = portmap::natpmp_request(0x1234, 0);
  EXPECT_EQ(Bytes(del.begin(), del.end()), (Bytes{0, 1, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0}));

  Bytes ok{0, 0x81, 0, 0, 0, 0, 0, 1, 0x12, 0x34, 0x9C, 0x40, 0, 0, 0x0E, 0x10};
  EXPECT_EQ(portmap::natpmp_mapped_port(ok).value(), 40000);
  Bytes refused = ok;
  refused[3] = 2;
  EXPECT_EQ(portmap::natpmp_mapped_port(refused).error(), "the router refused (code 2)");
  Bytes wrong = ok;
  wrong[1] = 0x80;
  EXPECT_EQ(portmap::natpmp_mapped_port(wrong).error(), "unexpected answer");
  EXPECT_EQ(portmap::natpmp_external(Bytes{0, 0x80, 0, 0, 0, 0, 0, 1, 203, 0, 113, 5}), ip("203.0.113.5"));
  EXPECT_EQ(portmap::natpmp_external(Bytes{0, 0x80, 0, 3, 0, 0, 0, 1, 203, 0, 113, 5}), std::nullopt);
}

// ---- fake routers -----------------------------------------------------------------------

namespace {

// A router of our own inside a namespace: it answers SSDP searches with `location`, serves
// HTTP on port 5000 through `http` and NAT-PMP on port 5351 through `natpmp`.
class FakeRouter {
 public:
  std::optional<std::string> location;
  std::function<std::string(const std::string& request)> http;
  std::function<std::optional<Bytes>(ByteView request)> natpmp;

  FakeRouter(std::string ns, std::string address) : ns_(std::move(ns)), addr_(std::move(address)) {}
  ~FakeRouter() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  void start() {
    threads_.emplace_back([this] { run(&FakeRouter::ssdp); });
    threads_.emplace_back([this] { run(&FakeRouter::serve_http); });
    threads_.emplace_back([this] { run(&FakeRouter::serve_natpmp); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return ready_ == 3; });
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Changes the answers once the router runs: its threads take them under the same lock.
  template <class Change>
  void change(Change c) {
    std::lock_guard lk(mu_);
    c(*this);
  }

 private:
  template <class T>
  T locked(const T& value) {
    std::lock_guard lk(mu_);
    return value;
  }
  void run(void (FakeRouter::*body)()) {
    if (test::enter_netns(ns_)) (this->*body)();
  }
  void up() {
    std::lock_guard lk(mu_);
    ++ready_;
    cv_.notify_all();
  }
  static int udp(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    timeval tv{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  void ssdp() {
    int fd = udp(1900);
    ip_mreq m{};
    ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    ::inet_pton(AF_INET, addr_.c_str(), &m.imr_interface);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    up();
    char buf[2048];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      auto at = locked(location);
      if (n <= 0 || !at) continue;
      std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: x\r\nLOCATION: " + *at + "\r\n\r\n";
      ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    ::close(fd);
  }
  void serve_natpmp() {
    int fd = udp(portmap::kNatPmpPort);
    up();
    std::uint8_t buf[64];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      auto answerer = locked(natpmp);
      if (n <= 0 || !answerer) continue;
      if (auto answer = answerer(ByteView(buf, static_cast<std::size_t>(n))))
        ::sendto(fd, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    ::close(fd);
  }
  void serve_http() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5000);
    ::inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 8);
    up();
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      // Header, then as much body as Content-Length says.
      for (;;) {
        auto end = req.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = req.find("Content-Length: ");
          std::size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= end + 4 + want) break;
        }
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      auto answerer = locked(http);
      std::string answer = answerer ? answerer(req) : "HTTP/1.1 404 Not Found\r\n\r\n";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
    ::close(fd);
  }

  std::string ns_, addr_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ready_ = 0;
  std::vector<std::string> requests_;
};

std::string chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < body.size(); i += 100) {
    auto piece = body.substr(i, 100);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string plain(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string external_ip_answer(const std::string& address) {
  return "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:GetExternalIPAddressResponse>"
         "<NewExternalIPAddress>" +
         address + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
}

// A client at 10.66.1.23 and a router namespace at 10.66.1.1 on one LAN.
class FakeRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::Netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
    client_ = ns_.make("c");
    router_ = ns_.make("r");
    if (client_.empty() || router_.empty()) GTEST_SKIP() << "network namespaces cannot be made here";
    ASSERT_TRUE(ns_.veth(client_, ns_.ifname("c0"), "10.66.1.23/24", router_, ns_.ifname("r0"), "10.66.1.1/24"));
    ASSERT_TRUE(test::shell_ok({"ip", "-n", client_, "route", "add", "default", "via", "10.66.1.1"}));
    router_obj_ = std::make_unique<FakeRouter>(router_, "10.66.1.1");
  }
  FakeRouter& router() { return *router_obj_; }
  portmap::Outcome<portmap::Mapping> map(std::uint16_t port) {
    router().start();
    return test::in_netns(client_, [port] { return portmap::map(port, ip("10.66.1.23")); });
  }

  test::Netns ns_;
  std::string client_, router_;
  std::unique_ptr<FakeRouter> router_obj_;
};

}  // namespace

TEST_F(FakeRouterTest, ChunkedAnswersGiveAUpnpMapping) {
  router().location = "http://10.66.1.1:5000/rootDesc.xml";
  router().http = [](const std::string& req) {
    if (req.starts_with("GET /rootDesc.xml ")) return chunked(description(service(kIp1, "/ctl/IPConn")));
    if (req.find("#GetExternalIPAddress\"") != std::string::npos) return chunked(external_ip_answer(" 198.51.100.4 "));
    return plain("200 OK", "<ok/>");
  };
  auto m = map(41000);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m.value().via, "UPnP");
  EXPECT_EQ(m.value().external_ip, ip("198.51.100.4"));
  EXPECT_EQ(m.value().external_port, 41000);
  EXPECT_EQ(m.value().upnp->control_url, "http://10.66.1.1:5000/ctl/IPConn");

  // What the router got: the description, then the mapping with our address and the lease.
  auto reqs = router().requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].starts_with("GET /rootDesc.xml HTTP/1.1\r\nHost: 10.66.1.1:5000\r\nConnection: close\r\n"
                                  "Content-Length: 0\r\n\r\n"));
  EXPECT_NE(reqs[1].find("SOAPAction: \"" + std::string(kIp1) + "#AddPortMapping\"\r\n"), std::string::npos);
  EXPECT_NE(reqs[1].find("<NewRemoteHost></NewRemoteHost><NewExternalPort>41000</NewExternalPort><NewProtocol>UDP"
                         "</NewProtocol><NewInternalPort>41000</NewInternalPort><NewInternalClient>10.66.1.23"
                         "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Kuv Plim"
                         "</NewPortMappingDescription><NewLeaseDuration>3600</NewLeaseDuration>"),
            std::string::npos);

  // Renewing repeats the mapping; removing deletes the external port.
  EXPECT_EQ(test::in_netns(client_, [&] { return m.value().renew(); }), std::nullopt);
  test::in_netns(client_, [&] {
    m.value().remove();
    return 0;
  });
  reqs = router().requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_NE(reqs[3].find("#AddPortMapping\""), std::string::npos);
  EXPECT_NE(reqs[4].find("<u:DeletePortMapping xmlns:u=\"" + std::string(kIp1) +
                         "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>41000</NewExternalPort>"),
            std::string::npos);
}

TEST_F(FakeRouterTest, RefusedUpnpFallsBackToNatPmpOnAnotherPort) {
  router().location = "http://10.66.1.1:5000/rootDesc.xml";
  router().http = [](const std::string& req) {
    if (req.starts_with("GET ")) return plain("200 OK", description(service(kIp2, "/ctl/IPConn")));
    return plain("500 Internal Server Error", "<s:Fault/>");
  };
  std::atomic<int> asked{0};
  router().natpmp = [&](ByteView r) -> std::optional<Bytes> {
    ++asked;
    if (r.size() == 2) return Bytes{0, 0x80, 0, 0, 0, 0, 0, 9, 203, 0, 113, 77};
    if (r.size() != 12 || r[1] != 1) return std::nullopt;
    return Bytes{0, 0x81, 0, 0, 0, 0, 0, 9, r[4], r[5], 0xA0, 0x00, r[8], r[9], r[10], r[11]};
  };
  auto m = map(41001);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m.value().via, "NAT-PMP");
  EXPECT_EQ(m.value().external_ip, ip("203.0.113.77"));
  EXPECT_EQ(m.value().external_port, 0xA000);  // the router's choice, not ours
  EXPECT_EQ(m.value().gateway, ip("10.66.1.1"));
  EXPECT_EQ(asked.load(), 2);

  // The refusal text is the router's status line, when NAT-PMP fails too.
  router().change([](FakeRouter& r) { r.natpmp = nullptr; });
  auto both = test::in_netns(client_, [] { return portmap::map(41001, ip("10.66.1.23")); });
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error(),
            "UPnP: the router refused the mapping (HTTP/1.1 500 Internal Server Error); NAT-PMP: no answer from 10.66.1.1");
}

TEST_F(FakeRouterTest, ControlUrlElsewhereAndBrokenDescriptions) {
  router().location = "http://10.66.1.1:5000/rootDesc.xml";
  router().http = [](const std::string&) { return plain("200 OK", description(service(kIp1, "http://10.66.1.99:5000/c"))); };
  router().natpmp = [](ByteView r) -> std::optional<Bytes> {
    if (r.size() == 12) return Bytes{0, 0x81, 0, 3, 0, 0, 0, 9, r[4], r[5], r[6], r[7], 0, 0, 0, 0};
    return std::nullopt;
  };
  auto m = map(41002);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "UPnP: the router's control URL points elsewhere (http://10.66.1.99:5000/c); "
                       "NAT-PMP: the router refused (code 3)");
  // Only the description was fetched: nothing went to the other address.
  EXPECT_EQ(router().requests().size(), 1u);

  // A chunked description cut short.
  router().change([](FakeRouter& r) {
    r.http = [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n<root>"); };
  });
  auto cut = test::in_netns(client_, [] { return portmap::map(41002, ip("10.66.1.23")); });
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().starts_with("UPnP: HTTP/1.1 200 OK; NAT-PMP:")) << cut.error();
}

TEST_F(FakeRouterTest, SilentRouter) {
  auto t0 = std::chrono::steady_clock::now();
  auto m = map(41003);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "UPnP: no router answered the UPnP search (UPnP may be off); NAT-PMP: no answer from 10.66.1.1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);

  // Removing a mapping from a router that has gone quiet costs only its own time-outs.
  portmap::Mapping gone{portmap::Upnp{"http://10.66.1.1:5000/ctl", std::string(kIp1)}, std::nullopt,
                        ip("198.51.100.4"), 41003, "UPnP", ip("10.66.1.23"), 41003};
  portmap::Mapping gone_pmp{std::nullopt, ip("10.66.1.1"), ip("198.51.100.4"), 41003, "NAT-PMP", ip("10.66.1.23"), 41003};
  t0 = std::chrono::steady_clock::now();
  test::in_netns(client_, [&] {
    gone.remove();
    gone_pmp.remove();
    return 0;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

// ---- a real miniupnpd -------------------------------------------------------------------

namespace {

// client 10.67.1.2 — router 10.67.1.1 | 10.67.2.1 — server 10.67.2.2, 10.67.2.3 (coturn).
// miniupnpd learns its external address from the STUN server, since a private one alone
// would make it refuse every mapping.
class MiniupnpdTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = test::Netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* p : {"miniupnpd", "turnserver", "nft"})
      if (!vztest::haveProgram(p) && !vztest::haveProgram(std::string("/usr/sbin/") + p))
        GTEST_SKIP() << p << " is not installed";
    c_ = ns_.make("c");
    r_ = ns_.make("r");
    s_ = ns_.make("s");
    if (c_.empty() || r_.empty() || s_.empty()) GTEST_SKIP() << "network namespaces cannot be made here";
    const auto lan = ns_.ifname("rl"), wan = ns_.ifname("rw");
    ASSERT_TRUE(ns_.veth(c_, ns_.ifname("c0"), "10.67.1.2/24", r_, lan, "10.67.1.1/24"));
    ASSERT_TRUE(ns_.veth(s_, ns_.ifname("s0"), "10.67.2.2/24", r_, wan, "10.67.2.1/24"));
    ASSERT_TRUE(test::shell_ok({"ip", "-n", s_, "addr", "add", "10.67.2.3/24", "dev", ns_.ifname("s0")}));
    ASSERT_TRUE(test::shell_ok({"ip", "-n", c_, "route", "add", "default", "via", "10.67.1.1"}));
    ASSERT_TRUE(test::Netns::exec(r_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    ASSERT_TRUE(ns_.nft(r_, R"(table inet miniupnpd {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)", dir_.path().string()));
    ns_.daemon(s_, {"turnserver", "-n", "--stun-only", "--listening-ip=10.67.2.2", "--listening-ip=10.67.2.3",
                    "--no-cli", "--no-tls", "--no-dtls", "--log-file=stdout", "--simple-log",
                    "--pidfile=" + (dir_ / "turn.pid").string()},
               (dir_ / "turn.log").string());
    const bool upnp = GetParam();
    std::ofstream(dir_ / "mu.conf") << "ext_ifname=" << wan << "\nlistening_ip=" << lan
                                    << "\nhttp_port=5000\nenable_upnp=" << (upnp ? "yes" : "no")
                                    << "\nenable_natpmp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                                       "ext_perform_stun=yes\next_stun_host=10.67.2.2\next_stun_port=3478\n"
                                       "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\nupnp_table_name=miniupnpd\n"
                                       "upnp_nat_table_name=miniupnpd\nupnp_forward_chain=miniupnpd\n"
                                       "upnp_nat_chain=prerouting_miniupnpd\n"
                                       "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                                       "allow 1024-65535 10.67.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    // coturn first: miniupnpd asks it once, at its start.
    ASSERT_TRUE(vztest::waitUntil(
        [&] { return test::Netns::output(s_, {"ss", "-Hlun", "src", "10.67.2.3:3478"}).find("3478") != std::string::npos; },
        10s));
    const auto log = (dir_ / "mu.log").string();
    ns_.daemon(r_, {"miniupnpd", "-f", (dir_ / "mu.conf").string(), "-P", (dir_ / "mu.pid").string(), "-d"}, log);
    ASSERT_TRUE(vztest::waitUntil([&] { return test::read_file(log).find("Listening for NAT-PMP") != std::string::npos; }, 20s))
        << test::read_file(log);
    ASSERT_NE(test::read_file(log).find("Port forwarding is now enabled"), std::string::npos) << test::read_file(log);
  }

  // A UDP socket in the client namespace; the test maps its port.
  int client_socket() {
    return test::in_netns(c_, [] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return fd;
    });
  }
  static std::uint16_t port_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  // Sends from the "internet" to the router's external address and port; whether it arrived.
  bool reaches(int fd, std::uint16_t external_port) {
    test::in_netns(s_, [&] {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(external_port);
      ::inet_pton(AF_INET, "10.67.2.1", &to.sin_addr);
      ::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(s);
      return 0;
    });
    char buf[16];
    return ::recv(fd, buf, sizeof buf, 0) == 4;
  }
  std::string nat_rules() { return test::Netns::output(r_, {"nft", "list", "chain", "inet", "miniupnpd", "prerouting_miniupnpd"}); }

  vztest::TempDir dir_;
  test::Netns ns_;
  std::string c_, r_, s_;
};

}  // namespace

TEST_P(MiniupnpdTest, MapRenewReadExternalAddressRemove) {
  const bool upnp = GetParam();
  int fd = client_socket();
  const auto port = port_of(fd);
  auto m = test::in_netns(c_, [&] { return portmap::map(port, ip("10.67.1.2")); });
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m.value().via, upnp ? "UPnP" : "NAT-PMP");
  EXPECT_EQ(m.value().external_ip, ip("10.67.2.1"));
  if (upnp) {
    EXPECT_EQ(m.value().external_port, port);
    EXPECT_EQ(m.value().upnp->control_url, "http://10.67.1.1:5000/ctl/IPConn");
    EXPECT_EQ(m.value().upnp->service_type, portmap::kServiceTypes[0]);
  } else {
    EXPECT_EQ(m.value().gateway, ip("10.67.1.1"));
  }
  const auto ext = m.value().external_port;
  EXPECT_NE(nat_rules().find("dport " + std::to_string(ext)), std::string::npos) << nat_rules();
  EXPECT_TRUE(reaches(fd, ext));

  EXPECT_EQ(test::in_netns(c_, [&] { return m.value().renew(); }), std::nullopt);
  EXPECT_TRUE(reaches(fd, ext));

  test::in_netns(c_, [&] {
    m.value().remove();
    return 0;
  });
  EXPECT_EQ(nat_rules().find("dport " + std::to_string(ext)), std::string::npos) << nat_rules();
  EXPECT_FALSE(reaches(fd, ext));
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Router, MiniupnpdTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Upnp" : "NatPmp"; });
