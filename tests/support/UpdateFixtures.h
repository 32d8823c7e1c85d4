#pragma once
// What the update tests share: a small HTTP server on loopback that serves the files a
// test puts in it, an Ed25519 key that signs feeds, a temporary folder and whole-file reads
// and writes. Header-only.
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/protocol/Json.h"
#include "tests/support/TempDir.h"

namespace vztest {

// Answers GET requests from a table of paths; anything else is a 404. Each connection
// runs on a thread of its own (keep-alive honoured), so a client may reuse one.
class HttpFileServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool raw = false;  // send `body` as it is, not as an HTTP response
  };

  HttpFileServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~HttpFileServer() {
    stopping_ = true;
    try {  // wake the blocking accept
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect(acceptor_.local_endpoint());
    } catch (const std::exception&) {
    }
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void put(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  void put(const std::string& path, std::string body) { put(path, Answer{200, std::move(body)}); }
  std::vector<std::string> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(requested_.begin(), requested_.end(), path));
  }
  // Called on a server thread with each requested path, before the answer is sent.
  void onRequest(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) break;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    timeval timeout{5, 0};  // a client that keeps an idle connection cannot hold the test up
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      Answer answer{404, "not here"};
      std::function<void(const std::string&)> hook;
      const std::string target(request.target());
      {
        std::lock_guard lock(mutex_);
        requested_.push_back(target);
        if (auto it = answers_.find(target); it != answers_.end()) answer = it->second;
        hook = hook_;
      }
      if (hook) hook(target);
      if (answer.raw) {
        boost::asio::write(socket, boost::asio::buffer(answer.body), ec);
        return;
      }
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      for (const auto& [name, value] : answer.headers) response.set(name, value);
      response.body() = answer.body;
      response.prepare_payload();
      response.keep_alive(request.keep_alive());
      http::write(socket, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accept thread only, then joined
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requested_;
  std::function<void(const std::string&)> hook_;
};

// An Ed25519 key pair made for one test.
struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  SigningKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string publicBase64() const { return zuzoze::json::base64Encode(zuzoze::ByteView(pk, sizeof pk)); }
  // Base64 of the detached signature of `text`.
  std::string sign(const std::string& text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    return zuzoze::json::base64Encode(zuzoze::ByteView(sig, sizeof sig));
  }
};

inline std::string sha256Hex(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace vztest
