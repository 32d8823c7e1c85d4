// A plain web-socket client for tests: connect with an optional Authorization header, send
// texts and binaries, and receive the next message with a time limit. Single-threaded; each
// call runs the client's own io_context until its operation is done or the limit passes.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vztest {

struct WsMessage {
  enum Kind { Text, Binary, Closed, Timeout, Failed } kind = Timeout;
  std::string data;
  int close_code = -1;  // Closed: the code, or -1 without one
};

struct Refused {
  unsigned status = 0;
  std::string body;
};

class WsClient {
 public:
  WsClient() : ws_(io_) {}

  // Opens the socket; nothing on success, otherwise the HTTP answer (status 0: no answer).
  std::optional<Refused> connect(std::uint16_t port, const std::string& target, const std::string& auth = {},
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    namespace beast = boost::beast;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return Refused{0, ec.message()};
    ws_.set_option(beast::websocket::stream_base::decorator([auth](beast::websocket::request_type& req) {
      if (!auth.empty()) req.set(beast::http::field::authorization, auth);
    }));
    beast::websocket::response_type res;
    bool done = false;
    ws_.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    run_until(done, limit);
    if (!done) return Refused{0, "timed out"};
    if (ec) return Refused{static_cast<unsigned>(res.result_int()), res.body()};
    open_ = true;
    return std::nullopt;
  }

  void send_text(const std::string& text) { write(text, true); }
  void send_binary(const std::string& bytes) { write(bytes, false); }

  WsMessage recv(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    namespace beast = boost::beast;
    if (!result_ && !reading_) {
      reading_ = true;
      ws_.async_read(buf_, [this](beast::error_code ec, std::size_t n) {
        reading_ = false;
        WsMessage m;
        if (ec == beast::websocket::error::closed) {
          m.kind = WsMessage::Closed;
          m.close_code = ws_.reason().code == beast::websocket::close_code::none ? -1 : ws_.reason().code;
        } else if (ec) {
          m.kind = WsMessage::Failed;
          m.data = ec.message();
        } else {
          m.kind = ws_.got_text() ? WsMessage::Text : WsMessage::Binary;
          m.data = beast::buffers_to_string(buf_.data());
          buf_.consume(n);
        }
        result_ = std::move(m);
      });
    }
    bool dummy = false;
    run_until(dummy, limit, [this] { return result_.has_value(); });
    if (!result_) return WsMessage{};
    WsMessage m = std::move(*result_);
    result_.reset();
    return m;
  }

  // The next text, skipping binaries; a close or time-out comes back as it is.
  WsMessage recv_text(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (;;) {
      WsMessage m = recv(limit);
      if (m.kind != WsMessage::Binary) return m;
    }
  }

  void close(std::uint16_t code = 1000) {
    bool done = false;
    ws_.async_close(boost::beast::websocket::close_reason(code), [&](boost::beast::error_code) { done = true; });
    run_until(done, std::chrono::seconds(2));
  }

  // Drops the TCP connection without a close handshake.
  void drop() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // The socket's descriptor, for a caller that reads and writes the frames itself from here on.
  int native_handle() { return boost::beast::get_lowest_layer(ws_).socket().native_handle(); }

 private:
  template <class Pred = bool (*)()>
  void run_until(bool& flag, std::chrono::milliseconds limit, Pred pred = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto finished = [&] {
      if constexpr (std::is_same_v<Pred, bool (*)()>) return flag;
      else return flag || pred();
    };
    while (!finished() && std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_one_for(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
  }

  void write(const std::string& data, bool text) {
    bool done = false;
    ws_.text(text);
    ws_.async_write(boost::asio::buffer(data), [&](boost::beast::error_code, std::size_t) { done = true; });
    run_until(done, std::chrono::seconds(5));
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buf_;
  bool open_ = false, reading_ = false;
  std::optional<WsMessage> result_;
};

}  // namespace vztest
