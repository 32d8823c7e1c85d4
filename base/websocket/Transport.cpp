#include "base/websocket/Transport.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace base::websocket {

Transport::Transport(std::unique_ptr<Tls> tls) : tls_(std::move(tls)) {}
Transport::Transport(Transport&&) noexcept = default;
Transport::~Transport() = default;

beast::tcp_stream& Transport::lowest() { return tls_ ? tls_->next_layer().lowest() : *plain_; }

void Transport::read_some(const Reads& b, asio::any_io_executor ex, IoHandler h) {
  if (tls_)
    tls_->async_read_some(b, asio::bind_executor(std::move(ex), std::move(h)));
  else
    plain_->async_read_some(b, asio::bind_executor(std::move(ex), std::move(h)));
}

void Transport::write_some(const Writes& b, asio::any_io_executor ex, IoHandler h) {
  if (tls_)
    tls_->async_write_some(b, asio::bind_executor(std::move(ex), std::move(h)));
  else
    plain_->async_write_some(b, asio::bind_executor(std::move(ex), std::move(h)));
}

void Transport::async_teardown(beast::role_type role, asio::any_io_executor ex, DoneHandler h) {
  using beast::websocket::async_teardown;
  if (tls_)
    async_teardown(role, *tls_, asio::bind_executor(std::move(ex), std::move(h)));
  else
    async_teardown(role, *plain_, asio::bind_executor(std::move(ex), std::move(h)));
}

void beast_close_socket(Transport& t) { beast::close_socket(t.lowest()); }

}  // namespace base::websocket
