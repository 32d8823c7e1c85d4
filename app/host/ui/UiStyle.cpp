#include "app/host/ui/UiStyle.h"

#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <algorithm>

namespace vzhost::ui {

namespace {

int pixelSize(Font font) {
  switch (font) {
    case Font::headline: return 13;
    case Font::callout: return 12;
    case Font::caption: return 10;
    case Font::caption2: return 10;
    case Font::title3: return 15;
    case Font::body: break;
  }
  return 13;
}

}  // namespace

void setFont(QWidget* widget, Font font, bool bold, bool monospaced) {
  QFont f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : widget->font();
  f.setPixelSize(pixelSize(font));
  f.setBold(bold || font == Font::headline || font == Font::title3);
  widget->setFont(f);
}

void setColor(QWidget* widget, const QColor& color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  p.setColor(QPalette::ButtonText, color);
  widget->setPalette(p);
}

QLabel* label(const QString& text, Font font, bool wrap) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(wrap);
  setFont(l, font);
  return l;
}

QColor secondary() { return QColor(0x6e, 0x6e, 0x73); }
QColor green() { return QColor(0x28, 0xa7, 0x45); }
// Dark enough on the light grounds, light enough on the dark ones, to read at 4.5 to 1.
QColor orange() {
  const bool dark = QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
  return dark ? QColor(0xff, 0xa9, 0x4d) : QColor(0x94, 0x48, 0x00);
}
QColor red() { return QColor(0xd7, 0x26, 0x1e); }

namespace {

// Shrinks and moves the window so that its frame lies inside the available area, where its
// smallest size allows.
void fit(QWidget* window) {
  const QScreen* screen = window->screen();
  if (!screen || !window->isVisible() || window->isFullScreen() || window->isMaximized()) return;
  const QRect area = screen->availableGeometry();
  const QRect frame = window->frameGeometry();
  if (area.contains(frame)) return;
  const QSize margins = frame.size() - window->size();
  const QSize size = window->size().boundedTo(area.size() - margins).expandedTo(window->minimumSize());
  if (size != window->size()) window->resize(size);
  const QSize outer = size + margins;
  window->move(std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())),
               std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
}

class ScreenKeeper final : public QObject {
 public:
  explicit ScreenKeeper(QWidget* window) : QObject(window), window_(window) {
    // Until the window manager has framed it (a loaded machine may take seconds), then once more.
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, [this] {
      if (!window_ || ++ticks_ > 100) return timer_.stop();
      const bool framed = window_->frameGeometry() != window_->geometry();
      fit(window_);
      if (framed) timer_.stop();
    });
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      ticks_ = 0;
      timer_.start();
      if (window_) fit(window_);
    }
    return false;
  }

 private:
  QPointer<QWidget> window_;
  QTimer timer_;
  int ticks_ = 0;
};

}  // namespace

void keepOnScreen(QWidget* window) { new ScreenKeeper(window); }

void showWindow(QWidget* window, bool takeKeyboard) {
  window->setAttribute(Qt::WA_ShowWithoutActivating, !takeKeyboard);
  window->show();
  window->raise();
  if (takeKeyboard) window->activateWindow();
}

QString actionText(const QString& text) {
  QString out = text;
  out.replace("&", "&&");
  return out;
}

std::string shortened(const std::string& id, std::size_t count) { return id.substr(0, count) + "…"; }

std::string groupedCode(const std::string& code) {
  if (code.size() != 6) return code;
  return code.substr(0, 3) + " " + code.substr(3);
}

}  // namespace vzhost::ui
