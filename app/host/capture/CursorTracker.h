#pragma once
// Watches the host's cursor on the main thread (its entries checked so in development builds)
// and hands the session its position (a cursor-position datagram message, on change and at
// least once a second) and its shape (a shape's PNG only the first time its id is reported).
// Display capture never draws the cursor: the client draws this one.
//
// Nothing is polled while nothing moves: the X server reports pointer motion (XInput 2 raw
// events, which every device and XTest make) and cursor changes (XFixes) on the connection's
// descriptor, and only then is the position or the shape read, at most 60 and 10 times a
// second. A warp by another client makes no raw event: the once-a-second report reads the
// position afresh and catches it. A server without those reports is polled at those rates.
#include <QObject>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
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
#include "platform/DesktopEnvironment.h"
#include "platform/DesktopScreen.h"

class QSocketNotifier;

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

  // The providers read `desktop`: the pointer, the primary display's frame and the cursor's
  // picture. The session replaces the first two.
  explicit CursorTracker(std::shared_ptr<platform::DesktopEnvironment> desktop);
  ~CursorTracker() override;

  PositionProvider positionProvider;
  DesktopProvider desktopProvider;
  ShapeProvider shapeProvider;
  // The connection that reports motion and cursor changes (by default the desktop's); null or
  // reporting nothing: the position and the shape are polled.
  std::function<platform::DesktopPointer*()> eventSource;
  // The report of an unchanged position; tests lengthen it.
  std::chrono::milliseconds keepAlive{1000};

  // Starts listening on this thread's event loop and reports the position and the shape at
  // once; keeps what was already sent.
  void start(OnPosition onPosition, OnShape onShape);
  void stop();
  // One read of the position: reported when it or its visibility changed, or when `always`.
  void reportPosition(bool always = false);
  // One read of the shape: reported when it is not the one reported last.
  void reportShape();
  // Forgets the last position, shape key and sent shapes, so both go out again, now.
  void forget();

  std::uint32_t currentShapeID() const { return currentShapeID_; }

  // The shape's key within this run: a hash of the picture, mixed with the hot spot.
  static std::int64_t shapeKey(const platform::CursorImage& image);
  // The picture at two pixels per point, as PNG; nothing when it cannot be made.
  static std::optional<zuzoze::Bytes> png(const platform::CursorImage& image);

 private:
  std::optional<zuzoze::CursorShape> readShape();
  // A read is due: at once, or when the shortest interval since the last read has passed.
  static void due(QTimer* timer, const QElapsedTimer& last, int minimumMs);
  // Takes the server's reports (they may have been read while answering another request).
  void drain();
  // Follows the event descriptor, which changes when the connection is made anew.
  void listen();

  QTimer* positionTimer_ = nullptr;
  QTimer* shapeTimer_ = nullptr;
  QTimer* keepAliveTimer_ = nullptr;
  QTimer* pollTimer_ = nullptr;  // only without the server's reports
  QSocketNotifier* notifier_ = nullptr;
  QElapsedTimer lastPositionRead_, lastShapeRead_;
  platform::DesktopPointer::Watched watched_;
  bool draining_ = false;
  OnPosition onPosition_;
  OnShape onShape_;
  std::optional<std::pair<zuzoze::NormalizedPoint, bool>> lastPosition_;
  std::optional<std::int64_t> lastShapeKey_;
  std::map<std::int64_t, std::uint32_t> shapeIDs_;
  std::set<std::uint32_t> sentShapes_;
  std::uint32_t currentShapeID_ = 0;
};

}  // namespace vzhost
