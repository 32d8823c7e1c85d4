#include "app/host/common/HostLog.h"

#include "app/host/common/MainActor.h"
#include "kit/media/WallClock.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>

namespace vzhost {


HostLog& HostLog::shared() {
  static HostLog* instance = new HostLog();  // lives for the whole process, also during exit
  return *instance;
}

HostLog::HostLog() {
  openlog("vuzorud.host", LOG_PID, LOG_USER);
  setvbuf(stdout, nullptr, _IOLBF, 0);
}

HostLog::~HostLog() = default;

namespace {

// Messages may quote text a peer sent. A line break continues the message on an indented
// line, and other control characters are shown as \xNN, so no peer can forge a log line.
std::string logSafe(std::string_view message) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  for (char ch : message) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\n    ";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

void HostLog::log(std::string_view rawMessage) {
  const std::string text = logSafe(rawMessage);
  std::string line = zuzoze::WallClock::clockText(zuzoze::WallClock::nowMicros());
  line += ' ';
  line += text;
  // The message is data, never the format: remote text may hold '%'.
  syslog(LOG_NOTICE, "%s", text.c_str());
  {
    std::string out = line + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  {
    std::lock_guard g(lock_);
    if (fd_) {
      std::string out = line + '\n';
      const char* p = out.data();
      std::size_t left = out.size();
      while (left > 0) {
        ssize_t n = ::write(fd_.get(), p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          break;  // disk full or gone: this line is lost for the file only
        }
        p += n, left -= static_cast<std::size_t>(n);
      }
    }
  }
  LineCallback callback;
  {
    std::lock_guard g(callbackLock_);
    callback = onLine_;
  }
  if (callback) MainActor::queue([callback, line] { callback(line); });
}

std::string HostLog::openFile(const std::string& path) {
  // Never through a link, never waiting on a FIFO, and never into a file of another user's: it is
  // opened as it is, checked, and only then emptied and made owner-only.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  std::string why;
  struct stat st {};
  if (!fd) {
    const int error = errno;
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
      why = std::string("cannot be opened (") + std::strerror(error) + ")";
    else
      why = S_ISLNK(st.st_mode) ? "is a symbolic link" : "is not a regular file";
  } else if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "is another user's file";
  } else if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0600) != 0) {
    why = std::string("cannot be emptied (") + std::strerror(errno) + ")";
  }
  if (!why.empty()) fd.reset();
  std::lock_guard g(lock_);
  fd_ = std::move(fd);
  return why;
}

void HostLog::setOnLine(LineCallback callback) {
  std::lock_guard g(callbackLock_);
  onLine_ = std::move(callback);
}

}  // namespace vzhost
