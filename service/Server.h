// The rendezvous service: rooms of one host socket and its joiners, the signalling texts
// between them and the relay of binary batches. One io_context thread runs everything, so
// the room tables need no lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>

#include "service/Limits.h"
#include "service/Options.h"
#include "service/Protocol.h"

namespace vzsvc {

class Peer;

// A host socket and its joiners.
struct Room {
  std::shared_ptr<Peer> host;
  std::map<std::uint32_t, std::shared_ptr<Peer>> joiners;
};

// One open (or opening) web socket as the rooms see it.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queued in order; nothing is sent after a close.
  virtual void send_text(std::string text) = 0;
  // A relay frame of `prefix` then `bytes`: dropped rather than queued without bound when
  // the socket is slow. Neither view needs to outlive the call.
  virtual void send_binary(std::string_view prefix, std::string_view bytes) = 0;
  virtual void close(std::uint16_t code) = 0;

  bool is_host = false;
  bool registered = false;  // counted under its address until it is gone
  bool admitted = false;    // joiners: the host accepted it
  std::size_t unadmitted_texts = 0;
  std::string room;
  Room* in = nullptr;  // its room while it holds its place there: relay frames need no lookup
  PeerId id{};
  std::string address;  // the key it is counted under
  std::string shown;    // the address for logs
};

// A socket in the server's epoll set.
class Watched {
 public:
  virtual ~Watched() = default;
  virtual void on_events(std::uint32_t events) = 0;
  // Its turn in a later pass, after it said it had more to do (Server::more).
  virtual void serve_more() = 0;
};

// A connection whose handshake (TLS and upgrade) is not finished.
class Opening;
struct OpeningEntry {
  std::string key;  // counted under this address; "" for none
  std::weak_ptr<Opening> conn;
};
using Openings = std::list<OpeningEntry>;
class Opening {
 public:
  virtual ~Opening() = default;
  // Cut to make room for newer handshakes.
  virtual void cut() = 0;
  std::optional<Openings::iterator> opening_at;  // its entry while it is counted
};

// Outcome of looking at an upgrade request.
struct Refusal {
  unsigned status = 0;  // 0: accepted
  std::string code;
};

using tcp_endpoint = boost::asio::ip::tcp::endpoint;

class Server {
 public:
  // `tls` is null for plain ws:// (loopback only; the options already checked that).
  Server(boost::asio::io_context& io, Options options, std::shared_ptr<boost::asio::ssl::context> tls);
  ~Server();

  // Binds and starts accepting; returns the bound endpoint.
  boost::asio::ip::tcp::endpoint listen();
  // Stops accepting and closes every socket with 1001 (going away).
  void stop();

  const Options& options() const { return options_; }
  std::size_t connections() const { return live_.size(); }

  // Called by the connections (on the io_context thread).
  Refusal on_upgrade(const std::shared_ptr<Peer>& peer, std::string_view target,
                     std::string_view authorization);
  void on_text(const std::shared_ptr<Peer>& peer, std::string_view text);
  void on_binary(Peer& peer, std::string_view bytes);
  // The socket ended (closed, failed or refused); called once per connection.
  void on_gone(const std::shared_ptr<Peer>& peer);
  // Adds an open plain socket to the epoll set; `w` hears of its readiness until the
  // descriptor is closed.
  bool watch(int fd, Watched* w);
  // `w` has more input than one pass gives it: it is served again after the others.
  void more(std::shared_ptr<Watched> w) { more_.push_back(std::move(w)); }
  // Counts a new connection's handshake, cutting the oldest of its address or of all when
  // there are too many; `opened` takes it out of the count (called again, it does nothing).
  void opening(const std::shared_ptr<Opening>& o, const tcp_endpoint& remote);
  void opened(Opening& o);

 private:
  void accept_next();
  void wait_sockets();
  void pass();
  void cut_oldest(const std::string& key);
  Refusal upgrade_host(const std::shared_ptr<Peer>& peer, const std::string& room, std::string_view auth);
  Refusal upgrade_join(const std::shared_ptr<Peer>& peer, const std::string& room);
  void host_text(Peer& host, std::string_view text);
  void joiner_text(Peer& joiner, std::string_view text);
  void drop_room(const std::string& room, std::uint16_t joiner_code);
  Peer* joiner_of(const std::string& room, const PeerId& id);

  boost::asio::io_context& io_;
  Options options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  bool stopping_ = false;

  std::unordered_map<std::string, Room> rooms_;
  AttemptLimiter attempts_;
  Counter hosts_by_address_, joins_by_address_;
  std::unordered_map<Peer*, std::weak_ptr<Peer>> live_;  // every connection, for stop()
  std::vector<char> scratch_ = std::vector<char>(256 * 1024);  // plain sockets read into it in turn
  boost::asio::posix::stream_descriptor sockets_;              // the epoll set of open plain sockets
  std::vector<std::shared_ptr<Watched>> more_;                 // served again in the next pass
  Openings openings_;                                          // oldest first
  Counter openings_by_address_;
};

}  // namespace vzsvc
