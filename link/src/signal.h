#pragma once
// The web socket to the rendezvous service, the same for both roles: the rules for the
// service address, the socket address of a room, opening the socket (name resolution, TCP,
// TLS with the system's public trust anchors, the upgrade with an optional authorization
// header, 10 seconds for all of it), refused upgrades and their mapping onto Error, the
// reconnect back-off, and the pump that runs an open socket until it is stopped, closed or
// lost.
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "link/src/lib.h"
#include "link/src/relay.h"
#include "link/src/rt.h"
#include "link/src/util.h"

namespace derurid::signal {

// "https" with a host, or "http" to this computer; the text trimmed first.
Result<boost::urls::url> check_service_url(std::string_view text);
// The room's socket address: ws(s), the address's path without trailing "/", then
// "/v1/rooms/<room>/join" or ".../host"; no query, no fragment.
boost::urls::url socket_url(const boost::urls::url& service, std::string_view room, bool join);

struct Refused {
  std::uint16_t status = 0;
  std::string code;
};
struct Unreachable {
  std::string message;
};
struct ConnectTimedOut {};
using ConnectError = std::variant<Refused, Unreachable, ConnectTimedOut>;

Error to_error(const ConnectError& e);
// "Refused { status: 403, code: \"\" }", "Unreachable(\"...\")", "TimedOut".
std::string debug(const ConnectError& e);
// A lost socket's close code as logged: "Some(4002)" or "None".
std::string debug(const std::optional<std::uint16_t>& close_code);
// The "error" text of a refused upgrade's JSON body, or "" for anything else.
std::string refusal_code(std::string_view body);

// One message read from the socket.
struct Message {
  enum class Kind { Text, Binary, Close, Failed } kind = Kind::Failed;
  std::string data;
  std::optional<std::uint16_t> close_code;  // Close: the status, or nothing without one
};

struct SocketImpl;

// An open web socket over TCP or TLS. Not thread-safe: one reader and one writer at a time,
// and the pump runs both on the socket's own strand.
class Socket {
 public:
  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) noexcept;
  ~Socket();

  rt::Task<Message> read();
  rt::Task<bool> write_text(std::string_view text);
  rt::Task<bool> write_binary(ByteView bytes);
  // A close message without a status code; its outcome is not looked at.
  rt::Task<> close();
  // Drops the connection at once.
  void abort();
  rt::Executor executor() const;

 private:
  friend rt::Task<std::variant<Socket, ConnectError>> connect_inner(boost::urls::url, std::optional<std::string>);
  explicit Socket(std::unique_ptr<SocketImpl> impl);
  rt::Task<bool> write(const void* data, std::size_t size, bool text);
  std::unique_ptr<SocketImpl> impl_;
};

inline constexpr std::chrono::seconds kConnectLimit{10};

// Opens the socket (no time limit of its own).
rt::Task<std::variant<Socket, ConnectError>> connect_inner(boost::urls::url url, std::optional<std::string> auth);
// The same within 10 seconds (ConnectTimedOut after).
rt::Task<std::variant<Socket, ConnectError>> connect(boost::urls::url url, std::optional<std::string> auth);

// Reconnect delays: 0.25 s growing to 10 s, each drawn between 0.75 and 1.25 times its base.
class Backoff {
 public:
  rt::Duration next();
  void reset() { count_ = 0; }
  std::uint64_t count() const { return count_; }
  // The delay for a count and a random number (what `next` draws).
  static rt::Duration delay(std::uint64_t count, std::uint64_t r);

 private:
  std::uint64_t count_ = 0;
};

// How a pump ended.
struct PumpEnd {
  enum class Kind { Stopped, Closed, Lost } kind = Kind::Lost;
  std::optional<std::uint16_t> code;  // Closed: the service's close status
};

// The keep-alive rules; tests shorten them.
struct PumpTimes {
  rt::Duration keepalive = std::chrono::seconds(20);
  rt::Duration silence = std::chrono::seconds(50);
};

using TextHandler = std::function<void(std::string)>;
using BinaryHandler = std::function<void(Bytes)>;

// Runs the socket until the stop flag is set (or its sender is gone), the service closes
// it or it is lost. Texts from `texts` and packets from `relay` (packed into batches of up to
// 256) are sent; received texts other than "pong" go to `on_text`, binaries to `on_binary`.
// The socket is consumed.
rt::Task<PumpEnd> run_socket(Socket socket, rt::WatchReceiver<bool> stop, rt::Receiver<std::string>& texts,
                             rt::Receiver<mux::RelayPacket>& relay, TextHandler on_text, BinaryHandler on_binary,
                             PumpTimes times = {});

}  // namespace derurid::signal
