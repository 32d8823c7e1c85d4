#pragma once
// The owner of the file descriptors that the code opens by hand. Each is closed here and nowhere
// else (scripts/check-rules.py holds the code to that), so an early return or an exception never
// leaks one and none is closed twice. Header only, for every layer; the owners of the libraries'
// handles (X displays, FFmpeg) are the platform layer's own (platform/linux/Handles.h).
#include <unistd.h>

#include <utility>

namespace base {

// One file descriptor, or none (-1).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor now, for a caller that needs to know whether that worked (the last
  // write to a file may fail only here): close's result, 0 when none was held.
  int close() {
    const int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace base
