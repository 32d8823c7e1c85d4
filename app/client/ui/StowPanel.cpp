#include "app/client/ui/StowPanel.h"

#include <QCursor>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "app/client/ui/ScreenSpace.h"

namespace vzclient {

using namespace zuzoze;

namespace {

// The close button: a dark disc with a white cross, drawn at any size.
class CloseButton : public QToolButton {
 public:
  using QToolButton::QToolButton;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, int(0.65 * 255)));
    p.drawEllipse(r);
    p.setPen(QPen(QColor(255, 255, 255, int(0.65 * 255) + 60), 2.0, Qt::SolidLine, Qt::RoundCap));
    const double k = r.width() * 0.28;
    const QPointF c = r.center();
    p.drawLine(c + QPointF(-k, -k), c + QPointF(k, k));
    p.drawLine(c + QPointF(-k, k), c + QPointF(k, -k));
  }
};

}  // namespace

StowView::StowView(StowState& state, QWidget* parent) : QWidget(parent), state_(state) {
  close_ = new CloseButton(this);
  close_->setGeometry(6, 6, 24, 24);
  close_->setAutoRaise(true);
  close_->setFocusPolicy(Qt::NoFocus);
  close_->setToolTip("Disconnect and close");
  close_->setAccessibleName("Disconnect and close");
  connect(close_, &QToolButton::clicked, this, [this] {
    if (onClose) onClose();
  });
  setToolTip("Click to return to the session. Drag to move it to another corner.");
  setAccessibleName("Return to the session");
  setMouseTracking(true);
  setAttribute(Qt::WA_Hover);
}

void StowView::resizeEvent(QResizeEvent*) {
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 10, 10);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void StowView::enterEvent(QEnterEvent*) {
  state_.hovering = true;
  update();
}

void StowView::leaveEvent(QEvent*) {
  state_.hovering = false;
  update();
}

void StowView::press(Point at) {
  downAt_ = at;
  dragged_ = false;
}

void StowView::drag(Point at, double time) {
  if (!downAt_) return;
  if (!dragged_) {
    if (std::hypot(at.x - downAt_->x, at.y - downAt_->y) <= 3) return;
    dragged_ = true;
    if (onDrag) onDrag(DragPhase::began, *downAt_, time);
  }
  if (onDrag) onDrag(DragPhase::moved, at, time);
}

void StowView::release(Point at, double time) {
  if (!downAt_) return;
  if (dragged_) {
    if (onDrag) onDrag(DragPhase::ended, at, time);
  } else if (onClick) {
    onClick();
  }
  downAt_.reset();
}

void StowView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) press(ScreenSpace::fromQt(e->globalPosition()));
}

void StowView::mouseMoveEvent(QMouseEvent* e) {
  if (e->buttons() & Qt::LeftButton) drag(ScreenSpace::fromQt(e->globalPosition()), e->timestamp() / 1000.0);
}

void StowView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) release(ScreenSpace::fromQt(e->globalPosition()), e->timestamp() / 1000.0);
}

void StowView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF all = rect();
  p.fillRect(all, Qt::black);
  // The picture, fitted, dimmed under a status line.
  if (!state_.picture.isNull()) {
    QSizeF size = state_.picture.size();
    size.scale(all.size(), Qt::KeepAspectRatio);
    QRectF target(QPointF(all.center().x() - size.width() / 2, all.center().y() - size.height() / 2), size);
    p.setOpacity(state_.status || state_.hint ? 0.3 : 1.0);
    p.drawImage(target, state_.picture);
    p.setOpacity(1.0);
  } else if (!state_.status) {
    p.setPen(QPen(QColor(255, 255, 255, 200), 2.5, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(all.center() - QPointF(9, 9), QSizeF(18, 18)), 90 * 16, -270 * 16);
  }
  QFont caption = font();
  caption.setPointSizeF(10);
  if (const auto& text = state_.status ? state_.status : state_.hint) {
    p.setPen(Qt::white);
    p.setFont(caption);
    p.drawText(all.adjusted(16, 30, -16, -30), Qt::AlignCenter | Qt::TextWordWrap, QString::fromStdString(*text));
  } else if (state_.hovering) {
    p.fillRect(all, QColor(0, 0, 0, int(0.4 * 255)));
    QFont callout = font();
    callout.setPointSizeF(12);
    callout.setWeight(QFont::DemiBold);
    p.setFont(callout);
    p.setPen(Qt::white);
    p.drawText(all, Qt::AlignCenter, QString::fromUtf8("⤢ Return"));
  }
  // The caption strip: a monitor glyph and the host's name over a dark gradient.
  QFontMetricsF fm(caption);
  const double rowHeight = std::max(fm.height(), 12.0);
  const double stripHeight = 14 + rowHeight + 7;
  QRectF strip(0, all.height() - stripHeight, all.width(), stripHeight);
  QLinearGradient fade(strip.topLeft(), strip.bottomLeft());
  fade.setColorAt(0, QColor(0, 0, 0, 0));
  fade.setColorAt(1, QColor(0, 0, 0, int(0.75 * 255)));
  p.fillRect(strip, fade);
  const double rowY = strip.top() + 14;
  QRectF glyph(10, rowY + rowHeight / 2 - 4.5, 12, 8);
  p.setPen(QPen(Qt::white, 1.2));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(glyph, 1.5, 1.5);
  p.drawLine(QPointF(glyph.center().x(), glyph.bottom()), QPointF(glyph.center().x(), glyph.bottom() + 2));
  caption.setWeight(QFont::DemiBold);
  p.setFont(caption);
  QFontMetricsF bold(caption);
  const double nameX = glyph.right() + 5;
  const QString name =
      bold.elidedText(QString::fromStdString(state_.name), Qt::ElideRight, std::max(0.0, all.width() - nameX - 10));
  p.drawText(QRectF(nameX, rowY, all.width() - nameX - 10, rowHeight), Qt::AlignVCenter | Qt::AlignLeft, name);
}

StowPanel::StowPanel(StowState& state)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11NetWmWindowTypeUtility);
  setFocusPolicy(Qt::NoFocus);
  setWindowTitle("Kuv Plim");
  view_ = new StowView(state, this);
  resize(320, 200);
}

void StowPanel::resizeEvent(QResizeEvent*) { view_->setGeometry(rect()); }

}  // namespace vzclient
