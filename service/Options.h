// Command line of the rendezvous service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vzsvc {

struct Options {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8080;
  std::string cert_file, key_file;  // both or neither: wss:// with them, ws:// (loopback only) without
  std::string prefix;               // path prefix without trailing "/", "" or "/base"
  std::size_t room_size = 16;       // joiners per room
  std::size_t max_rooms = 10000;    // rooms (hosts) in all
  std::size_t rooms_per_address = 8;
  std::size_t joins_per_address = 32;  // join sockets held at once by one address
  double attempts_per_second = 1.0;    // upgrade attempts per address, refill rate
  double attempt_burst = 30;           // and bucket size
  std::uint64_t clock_window_s = 120;  // host authorization time stamp, either way
  std::uint64_t idle_timeout_s = 60;   // nothing received for this long: evicted (4002)
  std::size_t max_message = 65540;     // a relay batch of 65,536 bytes plus the peer id
  std::size_t max_text = 16384;
  std::size_t max_unadmitted_texts = 32;  // texts a joiner may send before the host admits it
  std::size_t max_queued_bytes = 8u << 20;  // per socket; relay frames beyond it are dropped
  std::size_t handshakes_per_address = 32;  // unfinished handshakes (TLS and upgrade) of one address
  std::size_t max_handshakes = 4096;        // and in all; past either, the oldest is cut
  bool trust_forwarded = false;  // take X-Real-IP from a proxy on loopback
};

struct ParsedOptions {
  std::optional<Options> options;  // absent: print `message` and exit
  std::string message;
  int exit_code = 0;
};

ParsedOptions parse_options(const std::vector<std::string>& args);
std::string usage();

}  // namespace vzsvc
