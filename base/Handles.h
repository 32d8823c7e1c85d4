#pragma once
// The owners of the handles that the code opens by hand: file descriptors, X displays,
// swscale contexts and AVPackets. Each is released here and nowhere else
// (scripts/check-rules.py holds the code to that), so an early return or an exception never
// leaks one and none is released twice.
//
// Header only, for every layer. The X and FFmpeg releases are defined in platform/linux/,
// the one place that links those libraries; only the platform layer uses those three owners.
#include <unistd.h>

#include <memory>
#include <utility>

struct _XDisplay;
struct SwsContext;
struct AVPacket;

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

struct XDisplayClose {
  void operator()(_XDisplay* d) const;
};
struct SwsContextFree {
  void operator()(SwsContext* c) const;
};
struct AVPacketFree {
  void operator()(AVPacket* p) const;
};

// An open X display (XOpenDisplay), closed with XCloseDisplay.
using UniqueXDisplay = std::unique_ptr<_XDisplay, XDisplayClose>;
// A swscale context, freed with sws_freeContext.
using UniqueSwsContext = std::unique_ptr<SwsContext, SwsContextFree>;
// An AVPacket from av_packet_alloc, freed with av_packet_free.
using UniqueAVPacket = std::unique_ptr<AVPacket, AVPacketFree>;

}  // namespace base
