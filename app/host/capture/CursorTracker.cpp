#include "app/host/capture/CursorTracker.h"

#include <QBuffer>
#include <QImage>
#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>

#include "app/host/capture/DisplayCatalog.h"
#include "base/ThreadRole.h"

namespace vzhost {

CursorTracker::CursorTracker(std::shared_ptr<platform::DesktopEnvironment> desktop) {
  // The X connection is opened on the first read and shared by the default providers.
  auto pointer = std::make_shared<std::shared_ptr<platform::DesktopPointer>>();
  auto open = [pointer, desktop]() -> platform::DesktopPointer* {
    if (!*pointer) *pointer = desktop->pointer();
    return pointer->get();
  };
  positionProvider = [open]() -> zuzoze::Point {
    auto* p = open();
    auto at = p ? p->position() : std::nullopt;
    return at ? zuzoze::Point{double(at->first), double(at->second)} : zuzoze::Point{};
  };
  // The primary display's frame, looked up again at most once a second.
  struct Primary {
    zuzoze::Rect frame;
    std::optional<std::chrono::steady_clock::time_point> read;
  };
  desktopProvider = [desktop, primary = std::make_shared<Primary>()]() -> zuzoze::Rect {
    const auto now = std::chrono::steady_clock::now();
    if (!primary->read || now - *primary->read >= std::chrono::seconds(1)) {
      primary->read = now;
      primary->frame = {};
      for (const auto& d : DisplayCatalog::list(0, *desktop))
        if (d.primary) primary->frame = d.frame;
    }
    return primary->frame;
  };
  shapeProvider = [open]() -> std::optional<platform::CursorImage> {
    auto* p = open();
    return p ? p->cursor() : std::nullopt;
  };
  eventSource = open;
}

CursorTracker::~CursorTracker() { stop(); }

void CursorTracker::start(OnPosition onPosition, OnShape onShape) {
  VZ_MAIN_THREAD();
  stop();
  onPosition_ = std::move(onPosition);
  onShape_ = std::move(onShape);
  auto* source = eventSource ? eventSource() : nullptr;
  watched_ = source ? source->watch() : platform::DesktopPointer::Watched{};
  // Each read may have taken reports off the connection in passing: they are drained after it.
  auto singleShot = [this](std::function<void()> read) {
    auto* t = new QTimer(this);
    t->setSingleShot(true);
    t->setTimerType(Qt::PreciseTimer);
    connect(t, &QTimer::timeout, this, [this, read] {
      read();
      drain();
    });
    return t;
  };
  positionTimer_ = singleShot([this] { reportPosition(); });
  shapeTimer_ = singleShot([this] { reportShape(); });
  keepAliveTimer_ = new QTimer(this);
  keepAliveTimer_->setInterval(keepAlive);
  connect(keepAliveTimer_, &QTimer::timeout, this, [this] {
    reportPosition(true);
    drain();
  });
  keepAliveTimer_->start();
  if (!watched_.motion || !watched_.shape) {
    // What the server does not report is looked at 60 (position) and 10 (shape) times a second.
    pollTimer_ = new QTimer(this);
    pollTimer_->setTimerType(Qt::PreciseTimer);
    pollTimer_->setInterval(std::chrono::milliseconds(1000 / 60));
    connect(pollTimer_, &QTimer::timeout, this, [this] {
      if (!watched_.motion) due(positionTimer_, lastPositionRead_, 1000 / 60);
      if (!watched_.shape) due(shapeTimer_, lastShapeRead_, 100);
    });
    pollTimer_->start();
  }
  listen();
  due(positionTimer_, lastPositionRead_, 0);
  due(shapeTimer_, lastShapeRead_, 0);
}

void CursorTracker::stop() {
  VZ_MAIN_THREAD();
  for (QObject* o : std::initializer_list<QObject*>{positionTimer_, shapeTimer_, keepAliveTimer_, pollTimer_, notifier_})
    delete o;
  positionTimer_ = shapeTimer_ = keepAliveTimer_ = pollTimer_ = nullptr;
  notifier_ = nullptr;
}

void CursorTracker::forget() {
  VZ_MAIN_THREAD();
  lastPosition_.reset();
  lastShapeKey_.reset();
  sentShapes_.clear();
  if (positionTimer_) due(positionTimer_, lastPositionRead_, 0);
  if (shapeTimer_) due(shapeTimer_, lastShapeRead_, 0);
}

void CursorTracker::due(QTimer* timer, const QElapsedTimer& last, int minimumMs) {
  if (timer->isActive()) return;
  const qint64 wait = last.isValid() ? std::max<qint64>(0, minimumMs - last.elapsed()) : 0;
  timer->start(int(wait));
}

void CursorTracker::listen() {
  auto* source = eventSource ? eventSource() : nullptr;
  const int fd = source && (watched_.motion || watched_.shape) ? source->eventFd() : -1;
  if (notifier_ && notifier_->socket() == fd) return;
  delete notifier_;
  notifier_ = nullptr;
  if (fd < 0) return;
  notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
}

void CursorTracker::drain() {
  if (draining_ || !positionTimer_) return;
  draining_ = true;
  listen();
  if (auto* source = eventSource ? eventSource() : nullptr; source && notifier_) {
    const auto c = source->changes();
    if (c.moved) due(positionTimer_, lastPositionRead_, 1000 / 60);
    if (c.shapeChanged) due(shapeTimer_, lastShapeRead_, 100);
  }
  draining_ = false;
}

void CursorTracker::reportShape() {
  lastShapeRead_.start();
  if (auto shape = readShape(); shape && onShape_) onShape_(*shape);
}

void CursorTracker::reportPosition(bool always) {
  lastPositionRead_.start();
  const zuzoze::Rect d = desktopProvider ? desktopProvider() : zuzoze::Rect{};
  if (!(d.width > 0) || !(d.height > 0)) return;
  const zuzoze::Point p = positionProvider ? positionProvider() : zuzoze::Point{};
  const double fx = (p.x - d.minX()) / d.width, fy = (p.y - d.minY()) / d.height;
  const auto point = zuzoze::NormalizedPoint::fromFractions(fx, fy);
  const bool visible = fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1;
  if (lastPosition_ && lastPosition_->first == point && lastPosition_->second == visible && !always) return;
  lastPosition_ = {point, visible};
  if (onPosition_) onPosition_(zuzoze::datagram::CursorPosition{point, visible, currentShapeID_, false});
}

std::optional<zuzoze::CursorShape> CursorTracker::readShape() {
  auto image = shapeProvider ? shapeProvider() : std::nullopt;
  if (!image || image->width <= 0 || image->height <= 0) return std::nullopt;
  const std::int64_t key = shapeKey(*image);
  if (lastShapeKey_ == key) return std::nullopt;
  lastShapeKey_ = key;
  auto [it, added] = shapeIDs_.try_emplace(key, static_cast<std::uint32_t>(shapeIDs_.size() + 1));
  currentShapeID_ = it->second;
  // In the desktop's units, as the position: a scaled monitor's bitmap is finer.
  const double k = image->unitPixels();
  zuzoze::CursorShape shape{currentShapeID_, image->width / k, image->height / k, image->hotX / k, image->hotY / k,
                            std::nullopt};
  // A picture that cannot be made is not tried again: the shape goes by id alone.
  if (sentShapes_.insert(currentShapeID_).second) shape.png = png(*image);
  return shape;
}

std::int64_t CursorTracker::shapeKey(const platform::CursorImage& image) {
  // FNV-1a over the size and the pixels.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  mix(static_cast<std::uint32_t>(image.width));
  mix(static_cast<std::uint32_t>(image.height));
  mix(static_cast<std::uint32_t>(std::lround(image.unitPixels() * 1000)));
  for (auto px : image.argb) mix(px);
  return static_cast<std::int64_t>(h) ^ (std::int64_t(image.hotX) * 1000) ^ (std::int64_t(image.hotY) * 7);
}

std::optional<zuzoze::Bytes> CursorTracker::png(const platform::CursorImage& image) {
  if (image.argb.size() != std::size_t(image.width) * std::size_t(image.height)) return std::nullopt;
  QImage source(reinterpret_cast<const uchar*>(image.argb.data()), image.width, image.height, image.width * 4,
                QImage::Format_ARGB32_Premultiplied);
  // Two pixels to the desktop's unit: a bitmap already that fine is taken as it is.
  const double k = image.unitPixels();
  const int w = std::max(1, int(std::lround(image.width * 2 / k))), h = std::max(1, int(std::lround(image.height * 2 / k)));
  const QImage sized =
      w == image.width && h == image.height ? source : source.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (sized.isNull() || !buffer.open(QIODevice::WriteOnly) || !sized.save(&buffer, "PNG")) return std::nullopt;
  return zuzoze::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                       reinterpret_cast<const std::uint8_t*>(bytes.constData()) + bytes.size());
}

}  // namespace vzhost
