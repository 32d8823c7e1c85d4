#pragma once
// Watches the host's cursor 60 times a second on the main thread and hands the session its
// position (a cursor-position datagram message, on change and at least once a second) and its
// shape (ten looks a second; a shape's PNG only the first time its id is reported). Display
// capture never draws the cursor: the client draws this one.
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kit/input/Datagram.h"
#include "kit/input/Geometry.h"
#include "kit/protocol/CursorShape.h"
#include "platform/X11Screen.h"

namespace vzhost {

class CursorTracker : public QObject {
 public:
  // Global display coordinates (pixels of the X root window).
  using PositionProvider = std::function<zuzoze::Point()>;
  // The rectangle the picture shows.
  using DesktopProvider = std::function<zuzoze::Rect()>;
  // The current cursor picture, nothing when there is none.
  using ShapeProvider = std::function<std::optional<platform::CursorImage>()>;
  using OnPosition = std::function<void(const zuzoze::DatagramMessage&)>;
  using OnShape = std::function<void(const zuzoze::CursorShape&)>;

  // The providers read the X display `display` names ("" for $DISPLAY): the pointer, the
  // primary display's frame and the XFixes cursor. The session replaces the first two.
  explicit CursorTracker(const std::string& display = {});
  ~CursorTracker() override;

  PositionProvider positionProvider;
  DesktopProvider desktopProvider;
  ShapeProvider shapeProvider;

  // (Re)starts the 1/60 s timer on this thread's event loop; keeps what was already sent.
  void start(OnPosition onPosition, OnShape onShape);
  void stop();
  // One tick of the timer.
  void poll();
  // Forgets the last position, shape key and sent shapes, so both go out again.
  void forget();

  std::uint32_t currentShapeID() const { return currentShapeID_; }
  int tick() const { return tick_; }

  // The shape's key within this run: a hash of the picture, mixed with the hot spot.
  static std::int64_t shapeKey(const platform::CursorImage& image);
  // The picture at two pixels per point, as PNG; nothing when it cannot be made.
  static std::optional<zuzoze::Bytes> png(const platform::CursorImage& image);

 private:
  std::optional<zuzoze::CursorShape> readShape();

  QTimer* timer_ = nullptr;
  OnPosition onPosition_;
  OnShape onShape_;
  int tick_ = 0;
  std::optional<std::pair<zuzoze::NormalizedPoint, bool>> lastPosition_;
  std::optional<std::int64_t> lastShapeKey_;
  std::map<std::int64_t, std::uint32_t> shapeIDs_;
  std::set<std::uint32_t> sentShapes_;
  std::uint32_t currentShapeID_ = 0;
};

}  // namespace vzhost
