#include "app/host/common/HostLog.h"

#include "app/host/common/MainActor.h"
#include "kit/media/WallClock.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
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

void HostLog::openFile(const std::string& path) {
  // Owner-only, never through a symbolic link; an existing file is emptied and made owner-only.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd.get(), 0600) != 0) fd.reset();
  }
  std::lock_guard g(lock_);
  fd_ = std::move(fd);
}

void HostLog::setOnLine(LineCallback callback) {
  std::lock_guard g(callbackLock_);
  onLine_ = std::move(callback);
}

}  // namespace vzhost
