#include "kit/link/WakeKey.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <memory>
#include <thread>

#include "base/websocket/Transport.h"
#include "kit/protocol/Json.h"

namespace zuzoze::WakeKey {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Target {
  bool secure;
  std::string host;  // without brackets
  std::string port;
  std::string path;
};

std::optional<Target> target(const std::string& address) {
  auto url = boost::urls::parse_uri(address);
  if (!url) return std::nullopt;
  Target t;
  t.secure = url->scheme() == "wss";
  t.host = url->host_type() == boost::urls::host_type::ipv6 ? url->host_address() : std::string(url->host());
  t.port = url->has_port() ? std::string(url->port()) : (t.secure ? "443" : "80");
  t.path = std::string(url->encoded_path());
  return t;
}

using base::websocket::Tls;
using base::websocket::Transport;

// One ask over an established stream: handshake with the token, one message.
asio::awaitable<bool> converse(base::websocket::Stream& ws, const Target& t, const std::string& token,
                               asio::steady_timer& deadline) {
  ws.set_option(websocket::stream_base::decorator([&token](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "KuvWake " + token);
  }));
  std::string hostHeader = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  co_await ws.async_handshake(hostHeader + ":" + t.port, t.path, asio::use_awaitable);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  const bool text = ws.got_text();
  const bool asked = text && isAsked(beast::buffers_to_string(buffer.data()));
  // A polite close, given one second at most: the answer is already in.
  deadline.expires_after(std::chrono::seconds(1));
  try {
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
  }
  co_return asked;
}

// `live` names the socket under the ask while it runs, for the deadline to close.
asio::awaitable<bool> askOnce(Target t, std::string token, tcp::resolver& resolver, tcp::socket*& live,
                              asio::ssl::context* tls, asio::steady_timer& deadline) {
  struct Gone {
    tcp::socket*& live;
    ~Gone() { live = nullptr; }
  } gone{live};
  auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::use_awaitable);
  auto stream = std::make_unique<beast::tcp_stream>(co_await asio::this_coro::executor);
  live = &stream->socket();
  co_await asio::async_connect(stream->socket(), endpoints, asio::use_awaitable);
  if (!t.secure) {
    base::websocket::Stream ws(Transport{std::move(stream)});
    co_return co_await converse(ws, t, token, deadline);
  }
  auto ssl = std::make_unique<Tls>(Transport{std::move(stream)}, *tls);
  if (!SSL_set_tlsext_host_name(ssl->native_handle(), t.host.c_str())) co_return false;
  ssl->set_verify_mode(asio::ssl::verify_peer);
  ssl->set_verify_callback(asio::ssl::host_name_verification(t.host));
  co_await ssl->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  base::websocket::Stream ws(Transport{std::move(ssl)});
  co_return co_await converse(ws, t, token, deadline);
}

bool runAsk(const std::string& address, const std::string& token) {
  auto t = target(address);
  if (!t) return false;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  tls.set_verify_mode(asio::ssl::verify_peer);
  tcp::resolver resolver(io);
  tcp::socket* live = nullptr;
  asio::steady_timer deadline(io, std::chrono::duration_cast<asio::steady_timer::duration>(
                                      std::chrono::duration<double>(timeout)));
  bool result = false;
  bool done = false;
  std::function<void(boost::system::error_code)> onDeadline = [&](boost::system::error_code e) {
    if (e == asio::error::operation_aborted && !done) {
      // Moved, not cancelled: wait for the new expiry.
      deadline.async_wait(onDeadline);
      return;
    }
    if (e) return;
    resolver.cancel();
    boost::system::error_code ignored;
    if (live) live->close(ignored);
  };
  deadline.async_wait(onDeadline);
  // The ask's socket closes as its frame ends.
  asio::co_spawn(io, askOnce(*t, token, resolver, live, &tls, deadline), [&](std::exception_ptr error, bool asked) {
    done = true;
    result = !error && asked;
    deadline.cancel();
  });
  io.run();
  return result;
}
}  // namespace

std::optional<Bytes> hexBytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::string> channel(std::string_view token) {
  auto bytes = hexBytes(token);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Bytes input(channelLabel.begin(), channelLabel.end());
  input.insert(input.end(), bytes->begin(), bytes->end());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::optional<std::string> askURL(std::string_view service, std::string_view token) {
  auto id = channel(token);
  if (!id) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(trimBlanks(service));
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const std::string host(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
  if (!parsed->has_scheme()) return std::nullopt;
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string wsScheme;
  if (scheme == "https")
    wsScheme = "wss";
  else if (scheme == "http" && loopback)
    wsScheme = "ws";
  else
    return std::nullopt;
  boost::urls::url url(*parsed);
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/v1/wake/" + *id + "/ask";
  url.set_scheme(wsScheme);
  url.set_encoded_path(path);
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

Async<bool> ask(std::string service, std::string token) {
  auto address = askURL(service, token);
  if (!address) return Async<bool>::ready(false);
  Promise<bool> promise;
  std::thread([promise, address = std::move(*address), token = std::move(token)]() mutable {
    promise.resolve(runAsk(address, token));
  }).detach();
  return promise.async();
}

bool isAsked(std::string_view reply) {
  Json j = Json::parse(reply.begin(), reply.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto t = j.find("t");
  return t != j.end() && t->is_string() && t->get_ref<const std::string&>() == "asked";
}

}  // namespace zuzoze::WakeKey
