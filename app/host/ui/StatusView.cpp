#include "app/host/ui/StatusView.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>

#include "app/host/LinkFactory.h"
#include "app/host/ui/StatusPairing.h"
#include "app/host/ui/StatusParts.h"
#include "app/host/ui/StatusSections.h"
#include "app/host/ui/StatusSessions.h"
#include "app/host/ui/UiStyle.h"

namespace vzhost {

using ui::Font;

QWidget* divider(bool vertical) {
  auto* line = new QFrame;
  line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  ui::setColor(line, QColor(0xd8, 0xd8, 0xdc));
  return line;
}

StatusContent::StatusContent(HostController& controller, HostUpdates& updates, QWidget* parent)
    : QWidget(parent), controller_(controller), updates_(updates) {
  setObjectName("status.content");
  setFixedWidth(520);
  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(16);
  stack->setContentsMargins(20, 20, 20, 20);
  update_ = new HostUpdateSection(controller, updates);
  updateDivider_ = divider();
  requests_ = new HostPairRequestsSection(controller);
  requestsDivider_ = divider();
  version_ = ui::label(std::string(), Font::caption);
  ui::setColor(version_, ui::secondary());
  for (QWidget* w : {update_, updateDivider_, requests_, requestsDivider_,
                     static_cast<QWidget*>(new HostLinkSection(controller)), divider(),
                     static_cast<QWidget*>(new HostDeviceSection(controller)), divider(),
                     static_cast<QWidget*>(new HostSourceSection(controller)), divider(),
                     static_cast<QWidget*>(new HostPairingSection(controller, 440)), divider(),
                     static_cast<QWidget*>(new HostPairedSection(controller)), divider(),
                     static_cast<QWidget*>(new HostPermissionsSection(controller)), divider(),
                     static_cast<QWidget*>(new HostLogSection(controller)), static_cast<QWidget*>(version_)})
    stack->addWidget(w);
  stack->addStretch(1);
  connect(&controller_, &HostController::changed, this, &StatusContent::refresh);
  connect(&updates_, &HostUpdates::changed, this, &StatusContent::refresh);
  refresh();
}

void StatusContent::refresh() {
  const bool offer = updates_.offer().has_value();
  update_->setVisible(offer);
  updateDivider_->setVisible(offer);
  const bool requests = !controller_.pairRequests().empty();
  requests_->setVisible(requests);
  requestsDivider_->setVisible(requests);
  version_->setText(QString::fromStdString("Kuv Plim " + updates_.versionLine()));
}

StatusView::StatusView(HostController& controller, HostUpdates& updates, QWidget* parent) : QScrollArea(parent) {
  setObjectName("status.view");
  setWindowTitle("Hosting This Computer");
  // Resizable: the content's height follows its sections as they appear, go and wrap.
  setWidgetResizable(true);
  setWidget(new StatusContent(controller, updates));
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::NoFocus);
  setFixedWidth(520 + verticalScrollBar()->sizeHint().width());
  setMinimumHeight(240);
  resize(width(), 720);
  ui::keepOnScreen(this);
}

// ---------------------------------------------------------------------------------------------

const std::string& HostingPanel::computerName() {
  static const std::string name = LinkFactory::deviceName();
  return name;
}

std::string HostingPanel::stateWord(const HostController& c) {
  if (!c.isRunning()) return "Stopped";
  if (c.summary()) return "In use";
  if (c.linkStatus().serviceConnected) return "Ready";
  return "Not reachable";
}

HostingPanel::HostingPanel(HostController& controller, HostUpdates& updates, std::function<void()> openStatusWindow,
                           QWidget* parent)
    : QWidget(parent), controller_(controller), updates_(updates) {
  setObjectName("hosting.panel");
  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(14);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->addWidget(ui::label(std::string("Hosting this computer"), Font::title3));
  stateLine_ = new QWidget;
  new QHBoxLayout(stateLine_);
  stateLine_->layout()->setContentsMargins(0, 0, 0, 0);
  stack->addWidget(stateLine_);
  update_ = new HostUpdateSection(controller, updates);
  requests_ = new HostPairRequestsSection(controller);
  permissions_ = new HostPermissionsSection(controller);
  for (QWidget* w : {update_, requests_, static_cast<QWidget*>(new HostDeviceSection(controller)),
                     static_cast<QWidget*>(new HostPairingSection(controller, 240)),
                     static_cast<QWidget*>(new HostPairedSection(controller)), permissions_, divider(),
                     static_cast<QWidget*>(new HostLinkSection(controller)), divider()})
    stack->addWidget(w);
  auto* more = new QPushButton(ui::actionText(QString("More hosting settings…")));
  more->setObjectName("hosting.more");
  more->setToolTip("Capture, permissions and the log, in the Hosting This Computer window");
  connect(more, &QPushButton::clicked, this, [open = std::move(openStatusWindow)] {
    if (open) open();
  });
  stack->addWidget(more, 0, Qt::AlignLeft);
  stack->addStretch(1);
  connect(&controller_, &HostController::changed, this, &HostingPanel::refresh);
  connect(&updates_, &HostUpdates::changed, this, &HostingPanel::refresh);
  refresh();
}

void HostingPanel::refresh() {
  update_->setVisible(updates_.offer().has_value());
  requests_->setVisible(!controller_.pairRequests().empty());
  permissions_->setVisible(controller_.grant().missing());
  const auto word = stateWord(controller_);
  if (word == shownWord_) return;
  shownWord_ = word;
  auto* line = static_cast<QHBoxLayout*>(stateLine_->layout());
  while (auto* item = line->takeAt(0)) {
    if (auto* w = item->widget()) retire(w);
    delete item;
  }
  const QColor colour = word == "Stopped" ? ui::secondary() : word == "Not reachable" ? ui::orange() : ui::green();
  line->setSpacing(8);
  line->addWidget(statusDot(true, 9, colour));
  auto* state = ui::label(word, Font::body, false);
  state->setObjectName("hosting.state");
  ui::setFont(state, Font::body, true);
  line->addWidget(state);
  auto* name = ui::label(computerName(), Font::body, false);
  ui::setColor(name, ui::secondary());
  line->addWidget(name);
  line->addStretch(1);
}

// ---------------------------------------------------------------------------------------------

namespace {

QScrollArea* scrolling(QWidget* content) {
  auto* area = new QScrollArea;
  area->setWidget(content);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  // A frameless area would be a Tab stop that shows nothing; it scrolls to the control in focus.
  area->setFocusPolicy(Qt::NoFocus);
  return area;
}

}  // namespace

StartWithHostingPanel::StartWithHostingPanel(QWidget* start, HostController& controller, HostUpdates& updates,
                                             std::function<void()> openStatusWindow, QWidget* parent)
    : QWidget(parent) {
  startArea_ = scrolling(start);
  auto* padded = new QWidget;
  auto* pad = new QVBoxLayout(padded);
  pad->setContentsMargins(18, 18, 18, 18);
  pad->addWidget(new HostingPanel(controller, updates, std::move(openStatusWindow)));
  panelArea_ = scrolling(padded);
  panelArea_->setObjectName("hosting.area");
  panelArea_->setBackgroundRole(QPalette::AlternateBase);
  divider_ = divider(true);
  arrange(width() >= sideBySideWidth);
}

void StartWithHostingPanel::arrange(bool sideBySide) {
  if (arranged_ && sideBySide == sideBySide_) {
    if (!sideBySide) {
      startArea_->setMinimumHeight(height() / 2);
      panelArea_->setFixedHeight(height() / 2);
    }
    return;
  }
  arranged_ = true;
  sideBySide_ = sideBySide;
  delete layout_;
  layout_ = new QBoxLayout(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, this);
  layout_->setSpacing(0);
  layout_->setContentsMargins(0, 0, 0, 0);
  retire(divider_);
  divider_ = divider(sideBySide);
  if (sideBySide) {
    startArea_->setMinimumHeight(0);
    panelArea_->setMinimumHeight(0);
    panelArea_->setMaximumHeight(QWIDGETSIZE_MAX);
    panelArea_->setFixedWidth(340);
  } else {
    panelArea_->setMinimumWidth(0);
    panelArea_->setMaximumWidth(QWIDGETSIZE_MAX);
    startArea_->setMinimumHeight(height() / 2);
    panelArea_->setFixedHeight(height() / 2);
  }
  layout_->addWidget(startArea_, 1);
  layout_->addWidget(divider_);
  layout_->addWidget(panelArea_);
}

void StartWithHostingPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange(event->size().width() >= sideBySideWidth);
}

// ---------------------------------------------------------------------------------------------

bool renderStatusSnapshot(HostController& controller, HostUpdates& updates, const std::string& path) {
  StatusContent content(controller, updates);
  QPalette light;
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::Base, Qt::white);
  light.setColor(QPalette::WindowText, Qt::black);
  light.setColor(QPalette::Text, Qt::black);
  light.setColor(QPalette::Button, QColor(0xf2, 0xf2, 0xf7));
  light.setColor(QPalette::ButtonText, Qt::black);
  content.setPalette(light);
  content.setAttribute(Qt::WA_DontShowOnScreen);
  content.show();
  // Lay everything out now: there is no event loop turn between building and drawing.
  // (not adjustSize: it keeps a window within two thirds of the screen).
  for (int pass = 0; pass < 3; ++pass) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const int height = content.layout()->hasHeightForWidth() ? content.layout()->totalHeightForWidth(520)
                                                             : content.sizeHint().height();
    content.resize(520, std::max(height, content.minimumSizeHint().height()));
  }
  const QSize size = content.size();
  if (size.isEmpty()) return false;
  QImage image(size * 2, QImage::Format_ARGB32);
  if (image.isNull()) return false;
  image.setDevicePixelRatio(2);
  image.fill(Qt::white);
  content.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image.save(QString::fromStdString(path), "PNG");
}

}  // namespace vzhost
