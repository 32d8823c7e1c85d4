#include "app/client/controls/ControlBar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/ThreadRole.h"

static void loadControlIcons() { Q_INIT_RESOURCE(controls); }

namespace vzclient::controls {
namespace {

const QColor accent(10, 132, 255);

QString text(const std::string& s) { return QString::fromStdString(s); }

QWidget* badge(const ControlItem& item, bool strip) {
  auto* label = new QLabel(text("● " + item.title));
  label->setToolTip(text(item.help));
  label->setStyleSheet(QString("QLabel { background: #e0352b; color: white; border-radius: 8px; padding: %1; "
                               "font-weight: 600; }")
                           .arg(strip ? "2px 7px" : "3px 8px"));
  return label;
}

}  // namespace

QIcon controlIcon(const std::string& symbol, const QColor& colour, int size) {
  VZ_MAIN_THREAD();
  static const bool loaded = (loadControlIcons(), true);
  (void)loaded;
  QSvgRenderer svg(text(":/controls/" + symbol + ".svg"));
  QPixmap pixmap(size * 2, size * 2);
  pixmap.fill(Qt::transparent);
  if (!svg.isValid()) return QIcon(pixmap);
  QPainter p(&pixmap);
  svg.render(&p);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(pixmap.rect(), colour);
  p.end();
  pixmap.setDevicePixelRatio(2);
  return QIcon(pixmap);
}

ControlBar::ControlBar(Style style, QWidget* parent) : QWidget(parent), style_(style), row_(new QHBoxLayout(this)) {
  VZ_MAIN_THREAD();
  const bool strip = style_ == Style::strip;
  row_->setSpacing(4);
  row_->setContentsMargins(strip ? 14 : 4, 0, strip ? 14 : 4, 0);
  if (strip) {
    setAutoFillBackground(true);
    QPalette dark = palette();
    dark.setColor(QPalette::Window, QColor::fromRgbF(0.09f, 0.09f, 0.09f));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::ButtonText, Qt::white);
    setPalette(dark);
    setFixedHeight(static_cast<int>(stripHeight));
  }
}

void ControlBar::setItems(const std::vector<ControlItem>& items) {
  VZ_MAIN_THREAD();
  if (drawn_ && items == items_) return;
  drawn_ = true;
  items_ = items;
  while (auto* child = row_->takeAt(0)) {
    delete child->widget();
    delete child;
  }
  const bool strip = style_ == Style::strip;
  const QColor primary = strip ? QColor(Qt::white) : palette().color(QPalette::ButtonText);
  using K = ControlItem::Kind;
  for (const auto& item : items) {
    switch (item.kind) {
      case K::spacer:
        row_->addSpacing(8);
        row_->addStretch(1);
        break;
      case K::divider: {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::VLine);
        line->setFixedHeight(18);
        line->setStyleSheet("color: rgba(255,255,255,0.25);");
        row_->addSpacing(4);
        row_->addWidget(line);
        row_->addSpacing(4);
        break;
      }
      case K::nameBlock: {
        auto* block = new QWidget;
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 10, 0);
        column->setSpacing(0);
        auto* name = new QLabel(text(item.title));
        name->setStyleSheet(strip ? "font-weight: 600; color: white;" : "font-weight: 600;");
        auto* place = new QLabel(text(item.help));
        place->setStyleSheet("color: rgba(255,255,255,0.6); font-size: 10px;");
        column->addWidget(name);
        column->addWidget(place);
        row_->addWidget(block);
        break;
      }
      case K::micBadge:
        row_->addWidget(badge(item, strip));
        break;
      case K::indicator: {
        auto* icon = new QLabel;
        icon->setPixmap(controlIcon(item.symbol, item.accent ? accent : QColor(Qt::gray)).pixmap(18, 18));
        icon->setToolTip(text(item.help));
        row_->addWidget(icon);
        break;
      }
      case K::button:
      case K::toggle:
      case K::moreMenu: {
        auto* button = new QToolButton;
        const QColor colour = item.destructive ? QColor(Qt::red) : item.on ? accent : primary;
        button->setIcon(controlIcon(item.symbol, colour));
        button->setIconSize(QSize(18, 18));
        button->setAutoRaise(true);
        button->setEnabled(item.enabled);
        button->setCheckable(item.kind != K::moreMenu);
        button->setChecked(item.on);
        button->setToolTip(text(item.help.empty() ? item.title : item.help));
        button->setAccessibleName(text(item.title));
        if (strip) {
          button->setFixedSize(30, 26);
        } else if (item.kind == K::toggle) {
          button->setText(text(item.title));
          button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        }
        // The style's own hover ground is light, which on the dark strip hides the white icon.
        const char* ground = item.on ? "rgba(10,132,255,0.18)" : "transparent";
        const char* hover = item.on ? "rgba(10,132,255,0.3)" : "rgba(255,255,255,0.16)";
        if (strip || item.on)
          button->setStyleSheet(QString("QToolButton { background: %1; border-radius: 6px; border: none; } "
                                        "QToolButton:hover { background: %2; } "
                                        "QToolButton:focus { border: 1px solid %3; }")
                                    .arg(ground, hover, strip ? "rgba(255,255,255,0.75)" : "palette(highlight)"));
        if (item.kind == K::moreMenu) {
          // A popup, not a nested loop: the bar may be drawn again while the menu is open.
          connect(button, &QToolButton::clicked, this, [this, button] {
            if (more_) more_->popup(button->mapToGlobal(QPoint(0, button->height())));
          });
          row_->addWidget(button);
          break;
        }
        const auto action = item.action;
        connect(button, &QToolButton::clicked, this, [this, button, on = item.on, action] {
          button->setChecked(on);  // the model's state decides, not the click
          emit triggered(action);
        });
        row_->addWidget(button);
        break;
      }
    }
  }
}

}  // namespace vzclient::controls
