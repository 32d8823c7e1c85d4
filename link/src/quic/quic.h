#pragma once
// The QUIC endpoint layer: our own endpoint over ngtcp2 (which works per connection only).
// It routes packets by connection id, lets the owner accept, ignore or refuse each incoming
// attempt by its remote address with a configuration chosen per attempt, runs the timers,
// the write loop, closing and draining periods, stateless resets, version negotiation, a
// datagram send queue, byte counters, and gives stream credit back as streams close.
//
// It runs over a caller-supplied datagram socket (the UDP multiplexer in production).
// Threads: every object here may be used from any thread. All ngtcp2 and GnuTLS state of
// one endpoint sits behind the endpoint's one mutex; waits never hold it.
#include <gnutls/gnutls.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/src/lib.h"
#include "link/src/rt.h"
#include "link/src/util.h"

namespace derurid::quic {

using Addr = boost::asio::ip::udp::endpoint;

// --- The socket the endpoint runs on --------------------------------------------------

struct RecvDatagram {
  Addr from;
  Bytes data;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // The address QUIC sees as its own.
  virtual Addr local_addr() const = 0;
  // Sends one datagram without waiting. False means "would block": call `writable` and retry.
  virtual bool send(const Addr& to, ByteView data) = 0;
  // Sends `data` as datagrams of `segment` bytes each (the last may be shorter), all to
  // `to`, without waiting. Returns how many leading datagrams were taken; fewer than all
  // means "would block". Sockets that can hand a whole batch to the kernel at once override it.
  virtual std::size_t send_segments(const Addr& to, ByteView data, std::size_t segment) {
    segment = std::max<std::size_t>(segment, 1);
    std::size_t n = 0;
    for (std::size_t off = 0; off < data.size(); off += segment, ++n)
      if (!send(to, data.subspan(off, std::min(segment, data.size() - off)))) break;
    return n;
  }
  // Completes when a blocked send may succeed.
  virtual rt::Task<> writable() = 0;
  // The executor the socket's own receiving runs on, if any: the endpoint's receive task
  // joins it, so that handing packets over needs no other thread.
  virtual std::optional<rt::Executor> receive_executor() const { return std::nullopt; }
  // Waits for at least one datagram and appends up to `max` to `out`; false once the socket
  // is closed and drained.
  virtual rt::Task<bool> recv(std::vector<RecvDatagram>& out, std::size_t max) = 0;
};

// --- Configuration ----------------------------------------------------------------------

struct TransportSettings {
  std::uint64_t max_bidi_streams = 0;  // the peer may open this many bidirectional streams
  std::uint64_t max_uni_streams = 0;   // ... and unidirectional streams, at a time
  std::chrono::milliseconds idle_timeout{20'000};
  std::chrono::milliseconds keep_alive{4'000};
  std::chrono::milliseconds handshake_timeout{15'000};
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t receive_window = (1ULL << 62) - 1;
  std::size_t datagram_receive_buffer = 1'048'576;
  std::size_t datagram_send_buffer = 1'048'576;
  std::size_t max_udp_payload = 1200;  // no path-MTU discovery
};

// Judges the peer's end-entity certificate (DER). Returns the failure text, or nothing to accept.
class PeerVerifier {
 public:
  virtual ~PeerVerifier() = default;
  virtual std::optional<std::string> check(ByteView end_entity_der) const = 0;
};

// What a TLS 1.3 session of one connection is built from. Each configuration is built anew
// for each use; the credentials hold the own certificate and key.
struct CryptoConfig {
  std::shared_ptr<gnutls_certificate_credentials_st> credentials;
  std::string priority;  // GnuTLS priority string (TLS 1.3 only, suites, groups, signatures)
  std::string alpn;      // the one application protocol, mandatory
  std::shared_ptr<const PeerVerifier> verifier;  // consulted on both sides; never null
};

struct ClientConfig {
  CryptoConfig crypto;
  std::shared_ptr<const TransportSettings> transport;
};

struct ServerConfig {
  CryptoConfig crypto;
  std::shared_ptr<const TransportSettings> transport;
  bool migration = false;  // off: clients are told not to migrate; other sources are ignored
};

struct EndpointConfig {
  std::size_t cid_length = 8;  // one fixed length: short headers do not carry it
  bool grease_quic_bit = false;
};

// --- How a connection ended ------------------------------------------------------------

struct ConnEnd {
  enum class Kind {
    ApplicationClosed,  // the peer's application closed it with `code`
    PeerTransport,      // the peer's transport layer closed it with `code`
    LocalTransport,     // a transport error detected here (code, reason text)
    Reset,              // stateless reset from the peer
    TimedOut,           // idle time-out, or the handshake time-out
    LocallyClosed,      // closed by this side's application
    VersionMismatch,    // no common QUIC version
    CidsExhausted,
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;
  bool handshake_timeout = false;  // TimedOut while the handshake was still running

  // The transport's text: "<code text>[: reason]".
  std::string text() const;
};

// --- Streams ------------------------------------------------------------------------------

// Stopped: the peer asked us to stop sending (its code is not reported: 0).
struct StreamError {
  enum class Kind { Stopped, Reset, ConnectionLost, Closed };
  Kind kind;
  std::uint64_t code = 0;
};

struct StreamState;
struct ConnState;
class Endpoint;

class SendStream {
 public:
  SendStream() = default;
  std::int64_t id() const;
  // Queues the chunks (taking them over) and waits until the transport has taken every byte.
  rt::Task<std::optional<StreamError>> write(std::vector<Bytes> chunks);
  // Ends the stream after the queued bytes. Never waits.
  std::optional<StreamError> finish();
  // Abandons the stream with an application code.
  void reset(std::uint64_t code);
  // Completes once the stream is over: every byte and the end acknowledged, stopped or
  // reset, or the connection gone. True for the acknowledged case.
  rt::Task<bool> done();

 private:
  friend class Connection;
  std::shared_ptr<ConnState> c_;
  std::shared_ptr<StreamState> s_;
};

struct ReadResult {
  std::size_t n = 0;
  bool fin = false;
  std::optional<StreamError> error;
};

class RecvStream {
 public:
  RecvStream() = default;
  std::int64_t id() const;
  // Up to `out.size()` bytes; n = 0 with fin at the end of the stream.
  rt::Task<ReadResult> read(std::span<std::uint8_t> out);
  // Exactly `n` bytes, or nothing when the stream ends or fails first.
  rt::Task<std::optional<Bytes>> read_exact(std::size_t n);
  // Everything to the end, unless more than `limit` bytes arrive (too_long) or it fails.
  struct ToEnd {
    Bytes data;
    bool too_long = false;
    std::optional<StreamError> error;
  };
  rt::Task<ToEnd> read_to_end(std::size_t limit);
  // Asks the peer to stop sending (STOP_SENDING with `code`); later data is discarded.
  void stop(std::uint64_t code);

 private:
  friend class Connection;
  std::shared_ptr<ConnState> c_;
  std::shared_ptr<StreamState> s_;
};

// --- Connections ------------------------------------------------------------------------

struct ConnStats {
  std::uint64_t bytes_sent = 0;      // UDP payload bytes
  std::uint64_t bytes_received = 0;  // UDP payload bytes
  std::chrono::nanoseconds rtt{0};   // smoothed round-trip estimate
  std::uint64_t lost_packets = 0;
};

enum class DatagramSend { Sent, TooLarge, Unsupported, Closed };

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<ConnState> c) : c_(std::move(c)) {}
  explicit operator bool() const { return c_ != nullptr; }

  // Waits for the handshake: nothing when it is complete (confirmed, so that the server
  // has checked the client's certificate), else how the connection ended.
  rt::Task<std::optional<ConnEnd>> established();
  // Waits until the connection has ended.
  rt::Task<ConnEnd> closed();
  std::optional<ConnEnd> end() const;

  rt::Task<std::optional<std::pair<SendStream, RecvStream>>> open_bi();
  rt::Task<std::optional<std::pair<SendStream, RecvStream>>> accept_bi();
  rt::Task<std::optional<SendStream>> open_uni();
  rt::Task<std::optional<RecvStream>> accept_uni();

  // Queues one unreliable datagram (the oldest queued ones give way when the queue is full).
  DatagramSend send_datagram(ByteView payload);
  // The largest datagram payload the peer accepts in one packet; 0 when it takes none.
  std::size_t max_datagram_size() const;
  rt::Task<std::optional<Bytes>> read_datagram();

  // Closes with an application code and reason (the reason is informational).
  void close(std::uint64_t code, std::string_view reason);

  ConnStats stats() const;
  Addr remote_address() const;
  // The RFC 8446 exporter of this connection's TLS session; nothing before the handshake.
  std::optional<Bytes> export_keying_material(std::string_view label, std::size_t len) const;
  // The certificates (DER) the peer presented, end-entity first.
  std::vector<Bytes> peer_certificates() const;

  bool operator==(const Connection& o) const { return c_ == o.c_; }

 private:
  std::shared_ptr<ConnState> c_;
};

// One incoming connection attempt, waiting for a decision. Dropping it ignores it.
class Incoming {
 public:
  Incoming() = default;
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept = default;
  ~Incoming();
  Addr remote_address() const;
  // Accepts with this configuration (the endpoint's default when null).
  Result<Connection> accept(std::shared_ptr<const ServerConfig> config = nullptr);
  // Answers with CONNECTION_REFUSED.
  void refuse();
  // No answer at all.
  void ignore();

  struct Pending;

 private:
  friend class Endpoint;
  // Ignores or refuses the attempt unless it was decided already.
  void decline(bool refuse);
  std::shared_ptr<Endpoint> ep_;
  std::shared_ptr<Pending> p_;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Starts the endpoint's receive task on the runtime. `default_server` may be null: the
  // endpoint then only makes outgoing connections, and ignores incoming attempts.
  static Result<std::shared_ptr<Endpoint>> create(std::shared_ptr<DatagramSocket> socket,
                                                  EndpointConfig config,
                                                  std::shared_ptr<const ServerConfig> default_server);
  ~Endpoint();

  // The next incoming attempt; nothing once the endpoint is closed.
  rt::Task<std::optional<Incoming>> accept();
  // Starts a connection; its handshake runs in the background (see Connection::established).
  Result<Connection> connect(const Addr& remote, std::shared_ptr<const ClientConfig> config,
                             std::string_view server_name);
  // Closes every connection with the code and reason and stops taking attempts.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until every connection has finished its closing or draining period.
  rt::Task<> idle();
  std::size_t connection_count() const;

  struct Impl;

 private:
  friend class Incoming;
  friend class Connection;
  friend class SendStream;
  friend class RecvStream;
  explicit Endpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace derurid::quic
