#include "app/host/capture/DisplayCatalog.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "app/host/capture/ScreenApproval.h"
#include "platform/DesktopScreen.h"

namespace vzhost {

std::optional<zuzoze::Viewport> DisplayCatalog::testVirtual;
std::function<std::optional<std::uint32_t>()> DisplayCatalog::activeVirtualID;

namespace {

std::vector<HostDisplay> listed(const std::vector<platform::MonitorInfo>& monitors, int testDisplays) {
  std::vector<HostDisplay> out;
  if (testDisplays > 0) {
    double W = 1920, H = 1080;
    for (auto& m : monitors)
      if (m.primary) W = m.width, H = m.height;
    for (int i = 0; i < testDisplays; ++i) {
      HostDisplay d;
      d.id = 9001 + std::uint32_t(i);
      d.name = "Test display " + std::to_string(i + 1);
      d.frame = {W * i, i == 1 ? 0.3 * H : 0, W, H};
      d.primary = i == 0;
      d.pixelSize = {2 * W, 2 * H};
      d.isReal = false;
      out.push_back(d);
    }
    if (const auto& testVirtual = DisplayCatalog::testVirtual) {
      const double s = std::max(testVirtual->scale, 1.0);
      HostDisplay d;
      d.id = 9100;
      d.name = "Kuv Plim";
      d.frame = {W * testDisplays, 0, testVirtual->width / s, testVirtual->height / s};
      d.pixelSize = {double(testVirtual->width), double(testVirtual->height)};
      d.isReal = false;
      d.virtualDisplay = true;
      out.push_back(d);
    }
    return out;
  }
  const auto& activeVirtualID = DisplayCatalog::activeVirtualID;
  const auto virtualID = activeVirtualID ? activeVirtualID() : std::nullopt;
  for (auto& m : monitors) {
    HostDisplay d;
    d.id = m.id;
    d.virtualDisplay = virtualID && *virtualID == m.id;
    d.name = d.virtualDisplay ? "Kuv Plim" : !m.name.empty() ? m.name : "Display " + std::to_string(m.id);
    d.frame = {double(m.x), double(m.y), double(m.width), double(m.height)};
    d.primary = m.primary;
    d.pixelSize = {double(m.pixelWidth > 0 ? m.pixelWidth : m.width), double(m.pixelHeight > 0 ? m.pixelHeight : m.height)};
    d.isReal = true;
    if (m.refreshHz > 0) d.refreshRate = m.refreshHz;
    out.push_back(d);
  }
  return out;
}

class DesktopDisplays final : public DisplaySet {
 public:
  explicit DesktopDisplays(std::shared_ptr<platform::DesktopEnvironment> desktop)
      : desktop_(std::move(desktop)), grant_(desktop_->grant()) {}
  std::vector<HostDisplay> list(int testDisplays) override {
    std::vector<platform::MonitorInfo> monitors;
    {
      std::lock_guard g(lock_);
      // Opening the screen would wait for the sharing dialog: no displays until it is answered.
      if (!screen_ && screenApproval::awaited(*grant_)) return listed({}, testDisplays);
      if (!screen_) screen_ = desktop_->screen();
      if (screen_) monitors = screen_->monitors();
      // No monitor at all is what a lost connection answers: the next question opens a new one.
      if (monitors.empty()) screen_.reset();
    }
    return listed(monitors, testDisplays);
  }

 private:
  const std::shared_ptr<platform::DesktopEnvironment> desktop_;
  const std::shared_ptr<platform::ScreenPermission> grant_;
  std::mutex lock_;
  std::shared_ptr<platform::DesktopScreen> screen_;
};

}  // namespace

std::vector<HostDisplay> DisplayCatalog::list(int testDisplays, platform::DesktopEnvironment& desktop) {
  auto screen = desktop.screen();
  return listed(screen ? screen->monitors() : std::vector<platform::MonitorInfo>{}, testDisplays);
}

std::shared_ptr<DisplaySet> DisplayCatalog::open(std::shared_ptr<platform::DesktopEnvironment> desktop) {
  return std::make_shared<DesktopDisplays>(std::move(desktop));
}

QImage DisplayPreviewer::plate(const std::string& name, int width, int height, double hue) {
  if (width <= 0 || height <= 0) return {};
  QImage image(width, height, QImage::Format_RGB32);
  if (image.isNull()) return image;
  image.fill(QColor::fromHsvF(float(std::clamp(hue, 0.0, 1.0)), 0.45f, 0.4f));
  QPainter p(&image);
  QFont font("DejaVu Sans");
  font.setBold(true);
  font.setPixelSize(std::max(1, int(std::lround(height / 7.0))));
  p.setFont(font);
  p.setPen(Qt::white);
  const QString text = QString::fromStdString(name);
  const double textWidth = QFontMetricsF(font).horizontalAdvance(text);
  p.drawText(QPointF((width - textWidth) * 0.5, height - height * 0.45), text);
  return image;
}

std::pair<int, int> DisplayPreviewer::previewSize(const HostDisplay& d, int maxWidth) {
  int w = std::min(maxWidth, int(d.pixelSize.width));
  w = std::max(w, 32);
  w -= w % 2;
  int h = int(std::lround(d.frame.height * w / std::max(d.frame.width, 1.0)));
  return {w, std::max(h, 16)};
}

QImage DisplayPreviewer::picture(const HostDisplay& d, int maxWidth, platform::DesktopEnvironment& desktop) {
  auto [w, h] = previewSize(d, maxWidth);
  if (d.isReal) {
    auto screen = desktop.screen();
    auto pointer = desktop.pointer();
    std::shared_ptr<platform::PixelBuffer> grab;
    if (screen)
      grab = screen->grab(int(d.frame.x), int(d.frame.y), int(d.frame.width), int(d.frame.height), w, h);
    if (grab) {
      QImage image(grab->width(), grab->height(), QImage::Format_RGB32);
      for (int y = 0; y < grab->height(); ++y)
        std::memcpy(image.scanLine(y), grab->row(y), std::size_t(grab->width()) * 4);
      // Previews show the cursor, scaled like the picture.
      if (auto c = pointer ? pointer->cursor() : std::nullopt; c && c->width > 0) {
        if (auto pos = pointer->position()) {
          QImage cursor(reinterpret_cast<const uchar*>(c->argb.data()), c->width, c->height,
                        QImage::Format_ARGB32_Premultiplied);
          const double k = w / std::max(d.frame.width, 1.0), unit = c->unitPixels();
          QPainter p(&image);
          p.setRenderHint(QPainter::SmoothPixmapTransform);
          p.drawImage(QRectF((pos->first - c->hotX / unit - d.frame.x) * k, (pos->second - c->hotY / unit - d.frame.y) * k,
                             c->width / unit * k, c->height / unit * k),
                      cursor);
        }
      }
      return image;
    }
  }
  return plate(d.name, w, h, double(d.id % 7) / 7.0);
}

std::optional<zuzoze::Bytes> DisplayPreviewer::jpeg(const QImage& image, double quality) {
  if (image.isNull()) return std::nullopt;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "JPEG", std::clamp(int(std::lround(quality * 100)), 0, 100))) return std::nullopt;
  return zuzoze::Bytes(bytes.begin(), bytes.end());
}

}  // namespace vzhost
