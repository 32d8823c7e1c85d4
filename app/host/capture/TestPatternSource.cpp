#include "app/host/capture/TestPatternSource.h"

#include <QFloat16>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kit/media/WallClock.h"
#include "app/host/capture/PacedThread.h"

namespace vzhost {

namespace {

QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }

// sRGB's transfer, extended past 0...1 with the same curve mirrored and continued.
double srgbEncode(double linear) {
  const double a = std::abs(linear);
  const double e = a <= 0.0031308 ? a * 12.92 : 1.055 * std::pow(a, 1 / 2.4) - 0.055;
  return std::copysign(e, linear);
}
double srgbDecode(double coded) {
  const double a = std::abs(coded);
  const double l = a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
  return std::copysign(l, coded);
}

// SMPTE ST 2084 of a light level in nits.
double pqEncode(double nits) {
  constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
  constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  const double y = std::pow(std::clamp(nits / 10000, 0.0, 1.0), m1);
  return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

// Half-float premultiplied sRGB-coded RGBA (white = reference white) turned in place into 16-bit
// PQ-coded BT.2020 RGBA, which the encoder reads as it is. The pattern is mostly flat colour, so
// a pixel like the one before it is copied rather than computed again.
void codePQ(platform::PixelBuffer& buffer) {
  constexpr double toBt2020[3][3] = {{0.627404, 0.329283, 0.043313},
                                     {0.069097, 0.919541, 0.011362},
                                     {0.016391, 0.088013, 0.895595}};
  std::uint64_t lastIn = 0, lastOut = 0;
  bool have = false;
  for (int y = 0; y < buffer.height(); ++y) {
    std::uint8_t* row = buffer.row(y);
    for (int x = 0; x < buffer.width(); ++x) {
      std::uint8_t* px = row + std::size_t(x) * 8;
      std::uint64_t in;
      std::memcpy(&in, px, 8);
      if (!have || in != lastIn) {
        qfloat16 half[4];
        std::memcpy(half, px, 8);
        const double alpha = float(half[3]);
        double linear[3];
        for (int c = 0; c < 3; ++c) linear[c] = srgbDecode(alpha > 0 ? float(half[c]) / alpha : 0.0);
        std::uint16_t out[4];
        for (int c = 0; c < 3; ++c) {
          const double l = toBt2020[c][0] * linear[0] + toBt2020[c][1] * linear[1] + toBt2020[c][2] * linear[2];
          out[c] = static_cast<std::uint16_t>(
              std::lround(pqEncode(l * TestPatternSource::referenceWhiteNits) * 65535));
        }
        out[3] = 65535;
        std::memcpy(&lastOut, out, 8);
        lastIn = in;
        have = true;
      }
      std::memcpy(px, &lastOut, 8);
    }
  }
}

const char* kFontFamily = "DejaVu Sans Mono";

}  // namespace

TestPatternSource::TestPatternSource(zuzoze::Rect desktopFrame, std::optional<std::string> label, bool hdr,
                                     bool fullChroma)
    : desktopFrame_(desktopFrame),
      label_(std::move(label)),
      contentAspect_(label_ && desktopFrame.height > 0 ? std::optional<double>(desktopFrame.width / desktopFrame.height)
                                                       : std::nullopt),
      hdr_(hdr),
      fullChroma_(fullChroma) {}

TestPatternSource::~TestPatternSource() { stop(); }

std::int64_t TestPatternSource::intervalNanos(int fps) { return fps > 0 ? 1'000'000'000LL / fps : 0; }

void TestPatternSource::makePool(int width, int height) {
  auto pool = platform::PixelBufferPool::make(width, height,
                                              hdr_ ? platform::PixelFormat::rgba64 : platform::PixelFormat::bgra8);
  if (!pool) throw SourceError("TestPattern", -6661, "pixel buffer pool failed: -6661");
  std::lock_guard g(lock_);
  pool_ = std::move(pool);
  width_ = width;
  height_ = height;
}

void TestPatternSource::start(int width, int height, int fps, FrameSink& sink) {
  makePool(width, height);
  std::unique_ptr<PacedThread> old;
  {
    std::lock_guard g(lock_);
    sink_ = &sink;
    fps_ = fps;
    old = std::move(timer_);
  }
  old.reset();
  // stop() (also run by the destructor) joins the timer, so the source outlives every tick.
  auto timer = std::make_unique<PacedThread>("vz.testpattern", intervalNanos(fps), [this] { renderFrame(); });
  std::lock_guard g(lock_);
  timer_ = std::move(timer);
}

void TestPatternSource::resize(int width, int height) { makePool(width, height); }

void TestPatternSource::setRegion(const std::optional<zuzoze::StreamRegion>& region, int width, int height) {
  {
    std::lock_guard g(lock_);
    region_ = region;
  }
  makePool(width, height);
}

void TestPatternSource::stop() {
  std::unique_ptr<PacedThread> timer;
  {
    std::lock_guard g(lock_);
    timer = std::move(timer_);
    sink_ = nullptr;
  }
  // Joining from the timer's own thread would deadlock; a sink that stops the source leaves
  // the thread to end with the source.
  if (timer && timer->onThisThread()) {
    std::thread([t = std::move(timer)]() mutable { t.reset(); }).detach();
    return;
  }
  timer.reset();
}

void TestPatternSource::renderFrame() {
  const std::int64_t captureTime = zuzoze::WallClock::nowMicros();
  std::shared_ptr<platform::PixelBufferPool> pool;
  FrameSink* sink;
  std::uint64_t frame;
  int fps;
  std::optional<zuzoze::StreamRegion> region;
  {
    std::lock_guard g(lock_);
    // A tick between stop() and the timer's end has no sink: it must not take a number, or
    // the next start's first picture would skip one.
    if (!sink_ || !pool_) return;
    pool = pool_;
    sink = sink_;
    frame = ++frameCount_;
    fps = fps_;
    region = region_;
  }
  auto buffer = pool->take();
  if (!buffer) return;
  paint(*buffer, frame, fps, captureTime, label_, region, fullChroma_);
  sink->deliver(CapturedFrame{std::move(buffer), captureTime});
}

void TestPatternSource::paint(platform::PixelBuffer& buffer, std::uint64_t frame, int fps, std::int64_t captureTime,
                              const std::optional<std::string>& label,
                              const std::optional<zuzoze::StreamRegion>& region, bool fullChroma) {
  const bool hdr = buffer.format() == platform::PixelFormat::rgba64;
  const int w = buffer.width(), h = buffer.height();
  {
    // HDR is drawn in half floats, where colours above white survive, and coded afterwards.
    QImage image(buffer.data(), w, h, static_cast<qsizetype>(buffer.stride()),
                 hdr ? QImage::Format_RGBA16FPx4_Premultiplied : QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    if (!painter.isActive()) return;
    if (!region) {
      draw(painter, w, h, frame, fps, captureTime, label, hdr, fullChroma);
    } else {
      const double W = w / region->width, H = h / region->height;
      painter.translate(-region->x * W, -region->y * H);
      draw(painter, static_cast<int>(std::lround(W)), static_cast<int>(std::lround(H)), frame, fps, captureTime,
           label, hdr, fullChroma);
    }
  }
  if (hdr) {
    codePQ(buffer);
    buffer.tags = platform::ColourTags::bt2100pq;
  }
}

TestPatternSource::BitLayout TestPatternSource::frameBits(int width, int height) {
  const double cell = std::max(8.0, std::min(width, height) / 20.0);
  const double s = 0.6 * cell;
  // Drawn from the bottom edge up: the squares' bottom is s above the picture's bottom.
  return {cell, height - s - s, s, s * 1.2};
}

void TestPatternSource::draw(QPainter& p, int W, int H, std::uint64_t frame, int fps, std::int64_t captureTime,
                             const std::optional<std::string>& label, bool hdr, bool fullChroma) {
  // Positions below are measured up from the bottom left; fill() turns them into Qt's top-left origin.
  auto fill = [&](double x, double yBottom, double w, double h, const QColor& c) {
    p.fillRect(QRectF(x, H - yBottom - h, w, h), c);
  };
  const double cell = std::max(8.0, std::min(W, H) / 20.0);
  p.setRenderHint(QPainter::Antialiasing, true);

  fill(0, 0, W, H, rgb(0.1, 0.11, 0.14));

  p.setPen(QPen(rgb(0.25, 0.27, 0.32), 1));
  for (double x = 0; x < W; x += 2 * cell) p.drawLine(QPointF(x, 0), QPointF(x, H));
  for (double y = 0; y < H; y += 2 * cell) p.drawLine(QPointF(0, H - y), QPointF(W, H - y));

  const double barTop = H - 0.8 * cell;
  const QColor bars[8] = {rgb(1, 1, 1), rgb(1, 1, 0), rgb(0, 1, 1), rgb(0, 1, 0),
                          rgb(1, 0, 1), rgb(1, 0, 0), rgb(0, 0, 1), rgb(0, 0, 0)};
  for (int i = 0; i < 8; ++i) fill(W / 8.0 * i, barTop, W / 8.0, 0.8 * cell, bars[i]);

  const double step = std::trunc(std::max(2.0, cell / 4));
  const double mx = std::fmod(static_cast<double>(frame) * step, static_cast<double>(W));
  fill(mx, 0, cell / 2, barTop, rgb(0.95, 0.55, 0.1));

  const double angle = fps > 0 ? static_cast<double>(frame) / fps * M_PI : 0;
  p.setPen(Qt::NoPen);
  p.setBrush(rgb(0.2, 0.75, 0.95));
  const double cx = W / 2.0 + W * std::cos(angle) * 0.3 - cell, cy = H / 2.0 + H * std::sin(angle) * 0.3 - cell;
  p.drawEllipse(QRectF(cx, H - cy - 2 * cell, 2 * cell, 2 * cell));

  const double s = 0.6 * cell;
  for (int i = 0; i < 16; ++i) {
    const bool set = (frame >> (15 - i)) & 1;
    const double g = set ? 1.0 : 0.2;
    fill(cell + s * i * 1.2, s, s, s, rgb(g, g, g));
  }

  const double c3 = cell / 3;
  for (auto [x, y] : {std::pair{0.0, 0.0}, {W - c3, 0.0}, {0.0, H - c3}, {W - c3, H - c3}}) fill(x, y, c3, c3, rgb(1, 0.2, 0.2));

  p.setRenderHint(QPainter::Antialiasing, false);
  {
    const double bx = std::floor(cell), by = std::floor(2.5 * cell), bw = std::floor(2 * cell), bh = std::floor(1.5 * cell);
    fill(bx, by, bw, bh, rgb(0, 0, 1));
    for (double x = bx; x < bx + bw; x += 2) fill(x, by, 1, bh, rgb(1, 0, 0));
  }
  p.setRenderHint(QPainter::Antialiasing, true);

  if (hdr) {
    fill(W - 5 * cell, 2 * cell, 2 * cell, 2 * cell, rgb(1, 1, 1));
    // Four times reference white in linear light, drawn sRGB-coded as everything else is.
    const double four = srgbEncode(4);
    fill(W - 3 * cell, 2 * cell, 2 * cell, 2 * cell, rgb(four, four, four));
  }

  const double f = std::max(12.0, std::min(H / 6.0, W / 11.0));
  const double boxW = std::min(7.4 * f, 0.9 * W), boxH = 3.2 * f;
  const double boxX = (W - boxW) / 2, boxBottom = (H - boxH) / 2;
  fill(boxX, boxBottom, boxW, boxH, QColor::fromRgbF(0, 0, 0, 0.85f));

  char number[32];
  std::snprintf(number, sizeof number, "#%06llu", static_cast<unsigned long long>(frame));
  std::string format = std::to_string(W) + "\u00d7" + std::to_string(H) + " @" + std::to_string(fps) +
                       (hdr ? " HDR" : "") + (fullChroma ? " 4:4:4" : "");
  const std::pair<std::string, double> lines[3] = {{number, f}, {zuzoze::WallClock::clockText(captureTime), f}, {format, 0.4 * f}};
  p.setPen(QColor(255, 255, 255));
  const double mid = W / 2.0;
  double baseline = boxBottom + boxH - f;  // from the bottom
  for (const auto& [text, size] : lines) {
    QFont font(kFontFamily);
    font.setBold(true);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    p.setFont(font);
    const QString t = QString::fromStdString(text);
    const double width = QFontMetricsF(font).horizontalAdvance(t);
    p.drawText(QPointF(mid - width / 2, H - baseline), t);
    baseline -= 1.15 * size;
  }

  if (label) {
    QFont font(kFontFamily);
    font.setBold(true);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(0.5 * f))));
    p.setFont(font);
    const QString t = QString::fromStdString(*label);
    double width = QFontMetricsF(font).horizontalAdvance(t);
    // A long label is made smaller until it fits the picture.
    if (width > 0.9 * W) {
      font.setPixelSize(std::max(1, static_cast<int>(0.5 * f * 0.9 * W / width)));
      p.setFont(font);
      width = QFontMetricsF(font).horizontalAdvance(t);
    }
    p.drawText(QPointF(mid - width / 2, H - (barTop - 0.8 * f)), t);
  }
}

}  // namespace vzhost
