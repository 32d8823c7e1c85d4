#include "platform/linux/wayland/PipeText.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform::wayland {

namespace {

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

}  // namespace

std::optional<std::string> readPipeText(int fd, std::size_t most, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  char buf[16384];
  while (fd >= 0) {
    const int left = millisecondsLeft(deadline);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 || text.size() + std::size_t(n) > most) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, std::size_t(n));
  }
  return std::nullopt;
}

bool writePipeText(int fd, const std::string& text, std::chrono::milliseconds limit) {
  // A reader gone early is a failed paste, not the end of the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t at = 0; at < text.size();) {
    const int left = millisecondsLeft(deadline);
    pollfd p{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n > 0) at += std::size_t(n);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
  }
  return true;
}

}  // namespace platform::wayland
