#include "app/host/ui/StatusParts.h"

#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <cstdio>

namespace vzhost {

using namespace zuzoze;
using ui::Font;

void retire(QWidget* widget) {
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

QWidget* statusDot(bool on, int size, const QColor& onColor) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(on ? (onColor.isValid() ? onColor : ui::green()) : (onColor.isValid() ? onColor : ui::secondary()));
  p.drawEllipse(QRectF(0, 0, size, size));
  p.end();
  auto* l = new QLabel;
  l->setObjectName(on ? "dot.on" : "dot.off");
  l->setPixmap(pixmap);
  l->setFixedSize(size, size);
  return l;
}

namespace statusparts {

QPushButton* button(const std::string& title, QObject* context, std::function<void()> action) {
  auto* b = new QPushButton(ui::actionText(title));
  b->setAutoDefault(false);
  QObject::connect(b, &QPushButton::clicked, context, std::move(action));
  return b;
}

QLabel* secondaryLabel(const std::string& text, Font font) {
  auto* l = ui::label(text, font);
  ui::setColor(l, ui::secondary());
  return l;
}

QHBoxLayout* row(std::initializer_list<QWidget*> widgets, bool stretchBeforeLast) {
  auto* r = new QHBoxLayout;
  r->setContentsMargins(0, 0, 0, 0);
  std::size_t i = 0;
  for (auto* w : widgets) {
    if (stretchBeforeLast && i + 1 == widgets.size()) r->addStretch(1);
    r->addWidget(w);
    ++i;
  }
  if (!stretchBeforeLast) r->addStretch(1);
  return r;
}

QWidget* symbolRow(QLabel* mark, std::initializer_list<QWidget*> lines, QWidget* end) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(mark, 0, Qt::AlignTop);
  auto* text = new QVBoxLayout;
  text->setSpacing(0);
  for (auto* l : lines) text->addWidget(l);
  layout->addLayout(text, 1);
  if (end) layout->addWidget(end);
  return row;
}

std::string format(const char* pattern, double a, double b, double c) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

std::string timeOfDay(Timestamp t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::LongFormat).toStdString();
}

std::string dateAndTime(Timestamp t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const auto dt = QDateTime::fromMSecsSinceEpoch(ms);
  return (QLocale::system().toString(dt.date(), QLocale::ShortFormat) + ", " +
          QLocale::system().toString(dt.time(), QLocale::ShortFormat))
      .toStdString();
}

std::string fields(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p + '\x1f';
  return out;
}

QLabel* symbol(const QString& glyph, const QColor& color) {
  auto* l = new QLabel(glyph);
  l->setTextFormat(Qt::PlainText);
  ui::setColor(l, color);
  return l;
}

QLabel* deviceSymbol(const QColor& color) {
  constexpr int w = 16, h = 14;
  QPixmap pixmap(w * 2, h * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(1.5, 1.5, w - 3, h - 5.5), 1.5, 1.5);
  p.drawLine(QPointF(w / 2.0, h - 4), QPointF(w / 2.0, h - 1.5));
  p.drawLine(QPointF(w / 2.0 - 3, h - 1.5), QPointF(w / 2.0 + 3, h - 1.5));
  p.end();
  auto* l = new QLabel;
  l->setPixmap(pixmap);
  l->setFixedSize(w, h);
  return l;
}

}  // namespace statusparts
}  // namespace vzhost
