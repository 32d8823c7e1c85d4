#pragma once
// The operations every picture source offers (display capture, test pattern), the frame it
// delivers and the capture error. Sources deliver frames on a thread of their own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kit/input/Geometry.h"
#include "kit/protocol/StreamRegion.h"
#include "platform/PixelBuffer.h"

namespace vzhost {

struct CapturedFrame {
  std::shared_ptr<platform::PixelBuffer> pixelBuffer;
  // Wall-clock microseconds since 1970 when the picture was on the screen.
  std::int64_t captureTime = 0;
  // The same picture as the one delivered before: nothing on the screen changed. Worth
  // encoding only when a keyframe is owed (see CaptureSource::refresh).
  bool unchanged = false;
};

class CaptureError : public std::exception {
 public:
  // `unavailable`: the desktop's sharing failed (not refused), for the reason given;
  // `permissionDenied`: no access to the screen, in the grant's words.
  enum class Kind { permissionDenied, noDisplay, unavailable };
  explicit CaptureError(Kind kind, std::string reason = {}) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind() const { return kind_; }
  std::string description() const { return what(); }
  const char* what() const noexcept override {
    if (kind_ == Kind::noDisplay) return "No display to capture";
    if (kind_ == Kind::permissionDenied && reason_.empty()) return "Screen Recording permission is not granted";
    return reason_.c_str();
  }
  bool operator==(const CaptureError& o) const { return kind_ == o.kind_; }

 private:
  Kind kind_;
  std::string reason_;
};

// A failure of the platform under a source (pool, X server, converter), with its status.
class SourceError : public std::runtime_error {
 public:
  SourceError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain(std::move(domain)), code(code) {}
  std::string description() const { return what(); }
  std::string domain;
  int code;
};

// Text of a 32-bit pixel-format code: its four characters when all are printable ASCII,
// else its decimal value.
std::string fourCC(std::uint32_t code);

// Where a source's pictures go: the video stream that encodes them (or a test that looks at
// them). Called on the source's own delivery thread, one picture at a time; it must not block
// for long.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void deliver(const CapturedFrame& frame) = 0;
};

// Sources are shared: the video stream holds the one it streams, registries hold them weakly.
// The blocking operations run on the caller's thread (a session task) and may throw. A started
// source delivers to its sink until `stop` returns, so the sink must outlive that.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  virtual std::string name() const = 0;
  virtual std::optional<double> contentAspect() const = 0;
  // The captured display in global display coordinates (points, origin top left of the primary).
  virtual zuzoze::Rect desktopFrame() const = 0;
  virtual void start(int width, int height, int fps, FrameSink& sink) = 0;
  virtual void resize(int width, int height) = 0;
  // Ends delivery: the sink is never called again once stop returns (but for a stop called from
  // the sink itself, which returns before the call under way ends).
  virtual void stop() = 0;
  virtual std::optional<zuzoze::Size> contentPixels() const = 0;
  // Streams only a sub-rectangle (absent: the whole display) at the given output size.
  virtual void setRegion(const std::optional<zuzoze::StreamRegion>& region, int width, int height) = 0;
  virtual bool hdr() const = 0;
  // Whether it could deliver HDR pictures if asked: when not, asking changes nothing.
  virtual bool canBeHdr() const { return false; }
  virtual bool fullChroma() const = 0;
  // A frame is wanted soon even if nothing changed (a keyframe is owed): a source that
  // delivers only change hands on its last picture again, marked unchanged.
  virtual void refresh() {}
  // Whether the user's answer at the desktop's sharing dialog is still awaited: until then
  // starting the source, or asking its size, waits for the dialog. Never waits itself.
  virtual bool awaitsApproval() const { return false; }
  // Waits at most `limit` for that answer (putting the dialog up if need be); true once it
  // came, whatever it was.
  virtual bool awaitApproval(std::chrono::milliseconds /*limit*/) { return true; }
  // `changed` runs on the source's own thread each time the display it captures moves, changes
  // size or goes, as the source notices it (at once where the desktop reports it), so that the
  // stream is made anew at its new shape without waiting for the next look at the displays.
  // Set before start; a source whose picture keeps its shape never calls it.
  virtual void onDisplayChange(std::function<void()> changed) { (void)changed; }
  // What the approval waits for: in words for the log, and the waiting picture's sentence.
  virtual std::string awaitedFor() const { return "approval in the desktop's sharing dialog"; }
  virtual std::string waitingSentence() const { return "Waiting for approval in the host's sharing dialog"; }
  // What came of the approval once awaitApproval returned true, for the log.
  virtual std::string approvalOutcome() const { return "the approval was answered"; }
};

}  // namespace vzhost
