// A client socket that writes whatever bytes it is given and reads the service's frames, for
// tests and benchmarks that hold the service to RFC 6455 and that play hostile clients.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

#include "service/Frames.h"

namespace vztest {

class RawClient {
 public:
  struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;
    bool ok = false;  // false: nothing complete before the time limit, or the socket ended
  };

  RawClient() = default;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Only the TCP connection.
  bool connect(std::uint16_t port) {
    using namespace std::chrono_literals;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  // The upgrade request for `path` with the usual headers and `headers` (lines ending in
  // "\r\n"), followed by `extra` in the same write.
  static std::string request(const std::string& path, const std::string& headers = {}) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + headers +
           "\r\n";
  }
  static constexpr const char* kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  static constexpr const char* kVersion = "Sec-WebSocket-Version: 13\r\n";

  // Connects and sends the upgrade request for `path` followed by `extra` in one write; returns
  // the status line of the answer.
  std::string open(std::uint16_t port, const std::string& path, const std::string& extra = {},
                   const std::string& auth = {}) {
    std::string headers = std::string(kKey) + kVersion;
    if (!auth.empty()) headers += "Authorization: " + auth + "\r\n";
    return open_with(port, request(path, headers) + extra).substr(0, head_.find("\r\n"));
  }

  // Connects, sends `bytes` and returns the whole head of the answer ("" without one).
  std::string open_with(std::uint16_t port, const std::string& bytes) {
    using namespace std::chrono_literals;
    if (!connect(port)) return "no connection";
    send_raw(bytes);
    while (in_.find("\r\n\r\n") == std::string::npos)
      if (!fill(5s)) return "no answer";
    const auto end = in_.find("\r\n\r\n");
    head_ = in_.substr(0, end);
    in_.erase(0, end + 4);
    return head_;
  }

  // A client frame, masked with a key that changes every byte.
  static std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true) {
    namespace frames = vzsvc::frames;
    std::string out(frames::kMaxHead, '\0');
    out.resize(frames::write_head(out.data(), opcode, payload.size()));
    if (!fin) out[0] = static_cast<char>(out[0] & 0x7F);
    if (!masked) return out + std::string(payload);
    out[1] = static_cast<char>(out[1] | 0x80);
    const char key[4] = {'\x5A', '\x13', '\xC4', '\x7E'};
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
  }

  // False once the socket refuses bytes (reset or closed).
  bool send_raw(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t k = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (k <= 0) return false;
      at += static_cast<std::size_t>(k);
    }
    return true;
  }

  Frame next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (;;) {
      if (in_.size() >= 2) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(in_.data());
        std::size_t len = b[1] & 0x7F, head = 2;
        if (len == 126 && in_.size() >= 4) len = (std::size_t(b[2]) << 8) | b[3], head = 4;
        if (len < 126 && in_.size() >= head + len) {
          Frame f{static_cast<std::uint8_t>(b[0] & 0x0F), in_.substr(head, len), true};
          in_.erase(0, head + len);
          return f;
        }
      }
      if (!fill(limit)) return {};
    }
  }

  // Whether the service ended the TCP connection in order (after what is still to read); a
  // reset is not an end in order.
  bool ended(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    while (fill(limit)) {
    }
    return eof_;
  }
  bool reset() const { return reset_; }

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[65536];
    const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k <= 0) {
      eof_ = k == 0;
      reset_ = k < 0 && errno == ECONNRESET;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(k));
    return true;
  }

  int fd_ = -1;
  std::string in_, head_;
  bool eof_ = false, reset_ = false;
};

inline std::string code_of(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Resident memory of a process in KiB.
inline long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace vztest
