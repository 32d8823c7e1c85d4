#pragma once
// The host's one diagnostic log. Each call writes one line "HH:MM:SS.mmm message" to the
// system log (syslog, the message alone), standard output, the optional log file and,
// through onLine on the main thread, the user interface. Callable from any thread.
#include <functional>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>

#include "base/Handles.h"

namespace vzhost {

class HostLog {
 public:
  static HostLog& shared();

  void log(std::string_view message);
  // Creates (or empties) the file, owner-only, and sends all later lines to it. Anything but a
  // regular file of this user's (a symbolic link, a FIFO, another user's file), and a file that
  // cannot be opened, is left as it is and leaves no log file: the reason is returned.
  std::string openFile(const std::string& path);

  using LineCallback = std::function<void(const std::string&)>;
  // Called on the main thread (the Qt application's thread) with each whole line; set once at launch.
  void setOnLine(LineCallback callback);

  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

 private:
  HostLog();
  ~HostLog();
  std::mutex lock_;
  base::UniqueFd fd_;
  std::mutex callbackLock_;
  LineCallback onLine_;
};

// How many lines a peer may cause: `perWindow` lines in each window of `window` seconds, the
// rest counted, so that a peer that floods the host with bad input does not flood the log.
// Not locked: its owner guards it.
class LogBudget {
 public:
  LogBudget(int perWindow, double window) : perWindow_(perWindow), window_(window) {}
  // Whether a line may be written at `now` (seconds of a monotonic clock).
  bool admit(double now) {
    roll(now);
    if (written_ < perWindow_) return ++written_, true;
    ++withheld_;
    return false;
  }
  // The lines held back in windows that have ended by `now`, once; every one held back when
  // `all` is set (the end of what the budget watched).
  long takeWithheld(double now, bool all = false) {
    roll(now);
    if (all) ended_ += std::exchange(withheld_, 0);
    return std::exchange(ended_, 0);
  }

 private:
  void roll(double now) {
    if (start_ >= 0 && now - start_ < window_) return;
    ended_ += std::exchange(withheld_, 0);
    written_ = 0;
    start_ = now;
  }
  int perWindow_;
  double window_;
  double start_ = -1;
  int written_ = 0;
  long withheld_ = 0, ended_ = 0;
};

// Shorthand for HostLog::shared().log(message).
inline void hostLog(std::string_view message) { HostLog::shared().log(message); }

}  // namespace vzhost
