#include "platform/linux/x11/RampWatchdog.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/Handles.h"
#include "platform/linux/Handles.h"
#include "platform/linux/x11/XDisplay.h"

namespace platform::x11 {
namespace {

// Protocol numbers: RandR's SetCrtcGamma minor request, the core GetInputFocus request (the
// round trip that tells the server has read everything before the connection closes).
constexpr std::uint8_t kSetCrtcGamma = 24;
constexpr std::uint8_t kGetInputFocus = 43;
constexpr char kDismiss = 'x';

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  std::uint8_t b[2];
  std::memcpy(b, &v, 2);  // the connection speaks this machine's byte order
  out.insert(out.end(), b, b + 2);
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

// The requests that put the ramps back, then the round trip.
std::vector<std::uint8_t> requests(int randrOpcode, const std::map<unsigned long, Ramps>& ramps) {
  std::vector<std::uint8_t> out;
  for (auto& [crtc, r] : ramps) {
    const std::size_t size = r.red.size();
    const std::size_t bytes = 12 + 6 * size;
    out.push_back(static_cast<std::uint8_t>(randrOpcode));
    out.push_back(kSetCrtcGamma);
    put16(out, static_cast<std::uint16_t>((bytes + 3) / 4));
    put32(out, static_cast<std::uint32_t>(crtc));
    put16(out, static_cast<std::uint16_t>(size));
    put16(out, 0);
    for (auto* channel : {&r.red, &r.green, &r.blue})
      for (auto v : *channel) put16(out, v);
    out.resize(out.size() + (4 - bytes % 4) % 4, 0);
  }
  out.push_back(kGetInputFocus);
  out.push_back(0);
  put16(out, 1);
  return out;
}

// The watchdog itself: system calls only.
[[noreturn]] void watch(int hostFd, int xFd, const std::vector<std::uint8_t>& bytes) {
  // Its own session: a Ctrl-C or a kill of the host's process group does not reach it.
  setsid();
  prctl(PR_SET_NAME, "ramp-watchdog");  // what ps shows
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);
  // Only the host's socket and the X connection stay open: copies of the host's descriptors would keep
  // its sockets and pipes alive for others.
  const int p = fcntl(hostFd, F_DUPFD, 10), x = fcntl(xFd, F_DUPFD, 10);
  if (p < 0 || x < 0 || dup2(p, 3) < 0 || dup2(x, 4) < 0) _exit(1);
  close_range(5, ~0U, 0);
  const int null = open("/dev/null", O_RDWR);  // stays open: the process is short-lived and small
  for (int fd = 0; fd < 3 && null >= 0; ++fd) dup2(null, fd);
  for (;;) {
    char c = 0;
    const ssize_t n = read(3, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && c == kDismiss) _exit(0);
    if (n == 1) continue;
    break;  // the host is gone
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(4, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(1);
    done += static_cast<std::size_t>(n);
  }
  // Everything the server sends here comes in 32-byte units; the reply ends the wait.
  std::uint8_t unit[32];
  std::size_t have = 0;
  for (;;) {
    pollfd pfd{4, POLLIN, 0};
    if (poll(&pfd, 1, 3000) <= 0) _exit(1);
    const ssize_t n = read(4, unit + have, sizeof unit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(1);
    have += static_cast<std::size_t>(n);
    if (have < sizeof unit) continue;
    if (unit[0] == 1) _exit(0);
    have = 0;
  }
}

}  // namespace

RampWatchdog::RampWatchdog(const std::string& display, const std::map<unsigned long, Ramps>& ramps) {
  platform::UniqueXDisplay d{openDisplay(display)};
  int opcode = 0, event = 0, error = 0;
  if (!d || !XQueryExtension(d.get(), "RANDR", &opcode, &event, &error)) return;
  const auto bytes = requests(opcode, ramps);
  XSync(d.get(), False);
  // A socket pair rather than a pipe: a word to a watchdog that is gone must not raise SIGPIPE.
  int p[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return;
  base::UniqueFd watchdogEnd(p[0]), hostEnd(p[1]);
  const pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) watch(watchdogEnd.get(), ConnectionNumber(d.get()), bytes);
    _exit(0);
  }
  if (child < 0) return;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  host_ = std::move(hostEnd);
  connection_ = std::move(d);
}

RampWatchdog::~RampWatchdog() { dismiss(); }

bool RampWatchdog::alive() const {
  if (!host_) return false;
  // It never writes: its end readable or hung up is its end closed.
  pollfd p{host_.get(), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

RampWatchdog::RampWatchdog(RampWatchdog&& other) noexcept
    : host_(std::move(other.host_)), connection_(std::move(other.connection_)) {}

RampWatchdog& RampWatchdog::operator=(RampWatchdog&& other) noexcept {
  if (this != &other) {
    dismiss();
    host_ = std::move(other.host_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

void RampWatchdog::dismiss() {
  if (!host_) return;
  const char c = kDismiss;
  [[maybe_unused]] auto n = send(host_.get(), &c, 1, MSG_NOSIGNAL);
  host_.reset();
  connection_.reset();
}

}  // namespace platform::x11
