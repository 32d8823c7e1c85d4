// Asking a wake key through a small web-socket service on loopback, and refusing
// to hand the token to a TLS peer whose certificate does not verify.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "kit/link/WakeKey.h"
#include "tests/support/Peers.h"

using namespace zuzoze;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
const std::string kToken = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

// Serves one web-socket request: records its path and Authorization header and
// answers with `reply` (nothing when empty: the socket just closes).
class WakeService {
 public:
  explicit WakeService(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      try {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request);
        path_ = std::string(request.target());
        authorization_ = std::string(request[http::field::authorization]);
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept(request);
        if (reply_.empty()) return;
        ws.text(true);
        ws.write(asio::buffer(reply_));
        ws.read(buffer);  // until the client closes
      } catch (const std::exception&) {
      }
    });
  }
  ~WakeService() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string service() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/base/"; }
  // Read after the ask has returned.
  const std::string& path() const { return path_; }
  const std::string& authorization() const { return authorization_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string reply_, path_, authorization_;
  std::thread thread_;
};
}  // namespace

TEST(WakeKeyService, AsksWithTheTokenAndReadsTheAnswer) {
  const std::pair<const char*, bool> replies[] = {
      {R"({"t":"asked","at":1})", true}, {R"({"t":"busy"})", false}, {"", false}};
  for (const auto& [reply, told] : replies) {
    WakeService server(reply);
    EXPECT_EQ(WakeKey::ask(server.service(), kToken).get(), told) << reply;
    EXPECT_EQ(server.path(), "/base/v1/wake/" + *WakeKey::channel(kToken) + "/ask");
    EXPECT_EQ(server.authorization(), "KuvWake " + kToken);
  }
}

TEST(WakeKeyService, NoAnswerWithoutAListener) {
  std::uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  EXPECT_FALSE(WakeKey::ask("http://127.0.0.1:" + std::to_string(port), kToken).get());
  EXPECT_FALSE(WakeKey::ask("http://192.0.2.1", kToken).get());  // plain http off this computer: never sent
}

TEST(WakeKeyService, UnverifiedCertificateGetsNoToken) {
  if (!vztest::haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  vztest::TempDir dir;
  const auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  int status = -1;
  vztest::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "1", "-addext",
               "subjectAltName=DNS:localhost,IP:127.0.0.1"},
              {}, &status);
  ASSERT_EQ(status, 0);

  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(cert);
  tls.use_private_key_file(key, asio::ssl::context::pem);
  std::string received;
  bool handshook = false;
  std::thread server([&] {
    try {
      tcp::socket socket(io);
      acceptor.accept(socket);
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
      stream.handshake(asio::ssl::stream_base::server);
      handshook = true;
      std::array<char, 4096> buf;
      received.append(buf.data(), stream.read_some(asio::buffer(buf)));
    } catch (const std::exception&) {
    }
  });
  const auto port = std::to_string(acceptor.local_endpoint().port());
  EXPECT_FALSE(WakeKey::ask("https://127.0.0.1:" + port, kToken).get());
  server.join();
  EXPECT_FALSE(handshook);
  EXPECT_EQ(received.find(kToken), std::string::npos);
}
