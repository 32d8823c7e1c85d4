#pragma once
// The bytes under a client's web socket: plain TCP, or TLS over plain TCP, chosen once connected.
// One type below the web socket and below TLS alike, so that the web socket's operations, TLS's
// and TCP's are each compiled once rather than once per layering. The kit's wake ask and the
// networking library's signalling both stand on it.
//
// Threads: as any Asio stream, one operation of each direction at a time, on its executor.
// Ownership: the TCP stream is held on the heap, so a reference to it (to close it from a timer)
// stays good however the layers above move.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace base::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Up to a few buffers of a sequence, held by value: enough for a read_some or write_some, which
// may move fewer bytes than asked.
template <class Buffer>
struct Pieces {
  static constexpr std::size_t kMax = 8;
  std::array<Buffer, kMax> at{};
  std::size_t count = 0;

  template <class Sequence>
  explicit Pieces(const Sequence& s) {
    for (auto it = asio::buffer_sequence_begin(s); it != asio::buffer_sequence_end(s) && count < kMax; ++it)
      at[count++] = Buffer(*it);
  }
  const Buffer* begin() const { return at.data(); }
  const Buffer* end() const { return at.data() + count; }
};

using Reads = Pieces<asio::mutable_buffer>;
using Writes = Pieces<asio::const_buffer>;
using IoHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(beast::error_code)>;

class Transport;
using Tls = beast::ssl_stream<Transport>;

class Transport {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit Transport(std::unique_ptr<beast::tcp_stream> plain) : plain_(std::move(plain)) {}
  explicit Transport(std::unique_ptr<Tls> tls);
  Transport(Transport&&) noexcept;
  ~Transport();

  executor_type get_executor() noexcept { return lowest().get_executor(); }
  // The TCP stream at the bottom, under TLS where there is TLS.
  beast::tcp_stream& lowest();
  // What the TLS stream above asks of its next layer.
  using lowest_layer_type = beast::tcp_stream;
  lowest_layer_type& lowest_layer() { return lowest(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Reads& b) {
          auto ex = asio::get_associated_executor(handler, get_executor());
          read_some(b, std::move(ex), std::move(handler));
        },
        token, Reads(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Writes& b) {
          auto ex = asio::get_associated_executor(handler, get_executor());
          write_some(b, std::move(ex), std::move(handler));
        },
        token, Writes(buffers));
  }

  // An erased handler's executor cannot be asked to post, which the streams below do: each
  // goes along bound to its caller's own executor.
  void read_some(const Reads& b, asio::any_io_executor ex, IoHandler h);
  void write_some(const Writes& b, asio::any_io_executor ex, IoHandler h);
  // The web socket's closing handshake ends here: TLS's own close first where there is one.
  void async_teardown(beast::role_type role, asio::any_io_executor ex, DoneHandler h);

 private:
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<Tls> tls_;
};

// The customisation points the web socket looks up for its next layer (it is only used
// asynchronously).
template <class Handler>
void async_teardown(beast::role_type role, Transport& t, Handler&& h) {
  asio::any_io_executor ex = asio::get_associated_executor(h, t.get_executor());
  t.async_teardown(role, std::move(ex), DoneHandler(std::forward<Handler>(h)));
}
// A handshake or close that times out closes the socket under the web socket.
void beast_close_socket(Transport& t);

using Stream = beast::websocket::stream<Transport>;

}  // namespace base::websocket
