#include "app/InstanceGate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QStandardPaths>
#include <cerrno>
#include <cstring>

#include "app/QueuedWork.h"
#include "app/client/common/PlimOptions.h"
#include "kit/link/StateFolder.h"

namespace vzapp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 64 * 1024;  // a link and a few options; anything longer is not ours
constexpr auto kReadLimit = std::chrono::seconds(2);
constexpr auto kAnswerLimit = std::chrono::seconds(5);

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

// The user at the other end of a connected or accepted socket.
std::optional<uid_t> peerUser(int fd) {
  ucred peer{};
  socklen_t n = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &n) != 0) return std::nullopt;
  return peer.uid;
}

// Each part ends in a NUL; a message that does not is cut short.
std::optional<std::vector<std::string>> split(const std::string& message) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = message.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(message.substr(start, end - start));
  if (start != message.size()) return std::nullopt;
  return parts;
}

}  // namespace

std::optional<std::string> notOwnFolder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return "cannot be read (" + std::string(std::strerror(errno)) + ")";
  if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
  if (st.st_uid != ::geteuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string("may be changed by other users");
  return std::nullopt;
}

fs::path InstanceGate::folderFor(const std::vector<std::string>& arguments) {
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
  return ec ? fs::path{} : absolute;
}

InstanceGate::InstanceGate(fs::path folder) : folder_(std::move(folder)) {}

InstanceGate::~InstanceGate() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) std::perror("launch: the gate's thread could not be woken");
    thread_.join();
  }
  wake_.reset();
  // The socket goes before the lock: whoever takes the lock next finds no socket of ours.
  if (listener_) {
    listener_.reset();
    ::unlink(socketPath().c_str());
  }
  lock_.reset();
}

InstanceGate::Claim InstanceGate::claim() {
  if (folder_.empty()) {
    error_ = "there is no settings folder (neither --state nor $HOME)";
    return Claim::failed;
  }
  zuzoze::StateFolder made(folder_);  // owner-only, when it is made or is this user's
  // A folder there that is not ours says so itself; else what kept it from being made safely.
  const auto notOurs = notOwnFolder(folder_);
  std::error_code there;
  if (notOurs && (fs::exists(folder_, there) || made.trouble().empty())) {
    error_ = "the folder " + folder_.string() + " " + *notOurs;
    return Claim::notOurs;
  }
  if (!made.trouble().empty()) {
    error_ = made.trouble();
    return Claim::notOurs;
  }
  const auto path = folder_ / "instance.lock";
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) {
    error_ = "the lock " + path.string() + " cannot be opened (" + std::strerror(errno) + ")";
    return Claim::failed;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    lock_ = std::move(fd);
    return Claim::first;
  }
  const int why = errno;
  if (why == EWOULDBLOCK) return Claim::running;
  error_ = "the lock " + path.string() + " cannot be taken (" + std::strerror(why) + ")";
  return Claim::failed;
}

InstanceGate::Outcome InstanceGate::handOver(const std::vector<std::string>& message) const {
  if (notOwnFolder(folder_)) return Outcome::notOurs;
  const auto path = socketPath().string();
  const auto a = address(path);
  if (!a) return Outcome::failed;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Outcome::notYet : Outcome::failed;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return Outcome::notOurs;

  const base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Outcome::failed;
  const int fd = socket.get();
  auto outcome = Outcome::failed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) {
    // Nobody listening: a copy that is still starting, or one that died and left its socket.
    if (errno == ECONNREFUSED || errno == ENOENT) outcome = Outcome::notYet;
  } else if (peerUser(fd) != ::geteuid()) {
    outcome = Outcome::notOurs;
  } else {
    const auto deadline = Clock::now() + kAnswerLimit;
    std::string text;
    for (const auto& part : message) text += part + '\0';
    if (writeAll(fd, text, deadline) && ::shutdown(fd, SHUT_WR) == 0) {
      const auto answer = readAll(fd, 16, deadline);
      if (answer == "taken") outcome = Outcome::taken;
      else if (answer == "refused") outcome = Outcome::refused;
    }
  }
  return outcome;
}

bool InstanceGate::listen() {
  const auto path = socketPath().string();
  const auto a = address(path);
  auto fail = [this, &path](const std::string& what) {
    error_ = "no gate for later launches at " + path + ": " + what;
    listener_.reset();
    return false;
  };
  if (!lock_) return fail("the folder's lock is not held");
  if (!a) return fail("the path is too long for a socket");
  // This copy holds the lock: a socket there is one that a copy which died left behind.
  ::unlink(path.c_str());
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_) return fail(std::string("no socket (") + std::strerror(errno) + ")");
  const mode_t before = ::umask(0077);  // the user's own: another user reaches nothing here
  const int bound = ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
  ::umask(before);
  if (bound != 0) return fail(std::string("bind (") + std::strerror(errno) + ")");
  if (::listen(listener_.get(), 8) != 0) return fail(std::string("listen (") + std::strerror(errno) + ")");
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!wake_) return fail(std::string("no eventfd (") + std::strerror(errno) + ")");
  thread_ = std::thread([this] { serve(); });
  return true;
}

void InstanceGate::setOnLaunch(std::function<void(std::vector<std::string>)> onLaunch) {
  {
    std::lock_guard hold(mutex_);
    onLaunch_ = std::move(onLaunch);
  }
  deliver();
}

// The gate's thread: one launch at a time, each given at most kReadLimit to say what it asks,
// so that a launch that never writes holds up later ones for no longer than that, and the main
// thread never.
void InstanceGate::serve() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    for (int c; (c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
      const base::UniqueFd connection(c);
      answer(connection.get());
    }
  }
}

void InstanceGate::answer(int connection) {
  // Another user gets no answer at all: the socket is owner-only, but a loosened folder or
  // socket must not let anyone else drive this copy.
  if (peerUser(connection) != ::geteuid()) return;
  const auto deadline = Clock::now() + kReadLimit;
  const auto text = readAll(connection, kMaxMessage, deadline);
  const auto parts = text ? split(*text) : std::nullopt;
  const bool taken = parts && accepts(*parts);
  writeAll(connection, taken ? "taken" : "refused", deadline + kReadLimit);
  if (!taken) return;
  {
    std::lock_guard hold(mutex_);
    pending_.push_back(*parts);
    if (!onLaunch_) return;
  }
  vzapp::queueOnAppThread([self = self_] {
    if (self) self->deliver();
  });
}

void InstanceGate::deliver() {
  std::vector<std::vector<std::string>> ready;
  std::function<void(std::vector<std::string>)> onLaunch;
  {
    std::lock_guard hold(mutex_);
    if (!onLaunch_) return;
    ready.swap(pending_);
    onLaunch = onLaunch_;
  }
  for (auto& launch : ready) onLaunch(std::move(launch));
}

}  // namespace vzapp
