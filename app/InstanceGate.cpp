#include "app/InstanceGate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QStandardPaths>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/client/PlimOptions.h"

namespace vzapp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 64 * 1024;  // a link is short; anything longer is not ours
constexpr int kAnswerMs = 3000;

std::optional<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Waits for `events` on `fd` until `deadline`; false when the time is up or the wait fails.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, int(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool writeAll(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t k = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      done += std::size_t(k);
    } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Everything up to the peer's end of writing, at most `limit` bytes.
std::optional<std::string> readAll(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string in;
  char buffer[4096];
  for (;;) {
    const ssize_t k = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (k > 0) {
      in.append(buffer, std::size_t(k));
      if (in.size() > limit) return std::nullopt;
    } else if (k == 0) {
      return in;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!waitFor(fd, POLLIN, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
}

}  // namespace

std::string InstanceGate::socketPath(const std::vector<std::string>& arguments) {
  const vzclient::PlimOptions options(arguments);
  fs::path folder;
  if (options.stateDirectory) {
    folder = *options.stateDirectory;
  } else {
    const auto config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
    if (config.empty()) return {};
    folder = fs::path(config) / "vuzorud";
  }
  std::error_code ec;
  const auto absolute = fs::absolute(folder, ec);
  return ec ? std::string{} : (absolute / "instance.socket").string();
}

InstanceGate::InstanceGate(std::string path) : path_(std::move(path)) {}

InstanceGate::~InstanceGate() {
  notifier_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

bool InstanceGate::handOver(const std::vector<std::string>& arguments) const {
  const auto a = address(path_);
  if (!a) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool taken = false;
  // Nobody listening (no socket, or one left by a copy that died) refuses at once.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) == 0) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerMs);
    std::string message;
    for (std::size_t i = 1; i < arguments.size(); ++i) message += arguments[i] + '\0';
    if (writeAll(fd, message, deadline) && ::shutdown(fd, SHUT_WR) == 0) {
      const auto answer = readAll(fd, 16, deadline);
      taken = answer && *answer == "taken";
    }
  }
  ::close(fd);
  return taken;
}

bool InstanceGate::listen(std::function<void(std::vector<std::string>)> onLaunch) {
  const auto a = address(path_);
  auto fail = [this](const char* what) {
    std::fprintf(stderr, "launch: no gate for later launches at %s: %s (%s)\n", path_.c_str(), what,
                 std::strerror(errno));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  };
  if (!a) return fail("the path is too long for a socket");
  std::error_code ec;
  fs::create_directories(fs::path(path_).parent_path(), ec);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return fail("no socket");
  // A socket left behind by a copy that died: nobody answered on it, so it is taken over.
  ::unlink(path_.c_str());
  const mode_t before = ::umask(0077);  // the user's own: another user hands this copy nothing
  const int bound = ::bind(fd_, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
  ::umask(before);
  if (bound != 0) return fail("bind");
  if (::listen(fd_, 8) != 0) return fail("listen");
  onLaunch_ = std::move(onLaunch);
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { accept(); });
  return true;
}

void InstanceGate::accept() {
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    ucred peer{};
    socklen_t n = sizeof peer;
    const bool ours = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &n) == 0 && peer.uid == ::getuid();
    // A launch sends a few short arguments at once: a short wait keeps the main thread free.
    const auto message = ours ? readAll(c, kMaxMessage, Clock::now() + std::chrono::milliseconds(500)) : std::nullopt;
    std::vector<std::string> arguments;
    if (message) {
      std::size_t start = 0;
      for (std::size_t end; (end = message->find('\0', start)) != std::string::npos; start = end + 1)
        arguments.push_back(message->substr(start, end - start));
      if (start != message->size()) arguments.clear();  // not ending in a separator: cut short
    }
    const bool taken = message && (message->empty() || !arguments.empty());
    if (taken) writeAll(c, "taken", Clock::now() + std::chrono::milliseconds(500));
    ::close(c);
    if (taken && onLaunch_) onLaunch_(std::move(arguments));
  }
}

}  // namespace vzapp
