#pragma once
// The host's one diagnostic log. Each call writes one line "HH:MM:SS.mmm message" to the
// system log (syslog, the message alone), standard output, the optional log file and,
// through onLine on the main thread, the user interface. Callable from any thread.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vzhost {

class HostLog {
 public:
  static HostLog& shared();

  void log(std::string_view message);
  // Creates (or truncates) the file, owner-only, and sends all later lines to it. A file that
  // cannot be opened (missing folder, a symbolic link, no access) leaves no log file.
  void openFile(const std::string& path);

  using LineCallback = std::function<void(const std::string&)>;
  // Called on the main thread (the Qt application's thread) with each whole line; set once at launch.
  void setOnLine(LineCallback callback);

  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

 private:
  HostLog();
  ~HostLog();
  std::mutex lock_;
  int fd_ = -1;
  std::mutex callbackLock_;
  LineCallback onLine_;
};

// Shorthand for HostLog::shared().log(message).
inline void hostLog(std::string_view message) { HostLog::shared().log(message); }

}  // namespace vzhost
