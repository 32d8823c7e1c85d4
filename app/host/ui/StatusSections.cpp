#include "app/host/ui/StatusSections.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QTextDocument>
#include <QTextEdit>
#include <cmath>
#include <cstdio>
#include <memory>

#include "app/host/common/HostLog.h"
#include "app/host/ui/QRCode.h"
#include "app/host/ui/UiStyle.h"
#include "kit/link/ServiceURLRule.h"

namespace vzhost {

using namespace zuzoze;
using ui::Font;

namespace {

QPushButton* button(const std::string& title, QObject* context, std::function<void()> action) {
  auto* b = new QPushButton(ui::actionText(title));
  b->setAutoDefault(false);
  QObject::connect(b, &QPushButton::clicked, context, std::move(action));
  return b;
}

QLabel* secondaryLabel(const std::string& text, Font font = Font::body) {
  auto* l = ui::label(text, font);
  ui::setColor(l, ui::secondary());
  return l;
}

QHBoxLayout* row(std::initializer_list<QWidget*> widgets, bool stretchBeforeLast = false) {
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

// Two pieces side by side, the second at the far end, where the width holds both; else the first
// above the second. Its smallest width is the wider piece's, so a narrow column never scrolls.
class FittingRow final : public QWidget {
 public:
  FittingRow(QWidget* first, QWidget* second) : first_(first), second_(second) {
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->addWidget(first_, 1);
    layout_->addWidget(second_, 0, Qt::AlignRight | Qt::AlignVCenter);
  }
  QSize minimumSizeHint() const override {
    const QSize a = first_->minimumSizeHint(), b = second_->minimumSizeHint();
    return {std::max(a.width(), b.width()), a.height() + layout_->spacing() + b.height()};
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    const int a = first_->hasHeightForWidth() ? first_->heightForWidth(sideBySide(width) ? firstWidth(width) : width)
                                              : first_->sizeHint().height();
    const int b = second_->sizeHint().height();
    return sideBySide(width) ? std::max(a, b) : a + layout_->spacing() + b;
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    const bool side = sideBySide(event->size().width());
    layout_->setDirection(side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    layout_->setAlignment(second_, side ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft);
    QWidget::resizeEvent(event);
  }

 private:
  int firstWidth(int width) const { return width - layout_->spacing() - second_->sizeHint().width(); }
  bool sideBySide(int width) const {
    // The first piece's words need not all fit on one line: a third of them may wrap.
    return firstWidth(width) >= std::min(first_->sizeHint().width(), 2 * width / 3);
  }
  QWidget *first_, *second_;
  QBoxLayout* layout_;
};

// Text without blanks (a link), read-only and selectable, wrapping anywhere, as high as its lines
// at whatever width the layout gives it.
class WrappedText final : public QTextEdit {
 public:
  explicit WrappedText(const QString& text) {
    setReadOnly(true);
    setPlainText(text);
    setWordWrapMode(QTextOption::WrapAnywhere);
    setFrameShape(QFrame::NoFrame);
    // No Tab stop, which would show nothing: the keyboard copies the link with its button.
    setFocusPolicy(Qt::ClickFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    document()->setDocumentMargin(0);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    std::unique_ptr<QTextDocument> measure(document()->clone());
    measure->setTextWidth(std::max(1, width - 2 * frameWidth()));
    return int(std::ceil(measure->size().height())) + 2 * frameWidth();
  }
  QSize sizeHint() const override { return {minimumSizeHint().width(), heightForWidth(width())}; }
  QSize minimumSizeHint() const override { return {fontMetrics().averageCharWidth() * 8, fontMetrics().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QTextEdit::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) updateGeometry();
  }
};

// A symbol, lines one above the other and a button at the far end (none: nullptr). A widget of its
// own: as a layout nested in the section's, the row got the height of its lines unwrapped, and a
// line that wrapped in a narrow column overlapped the next.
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

std::string format(const char* pattern, double a, double b = 0, double c = 0) {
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

// Fields of what a section shows, joined by a character no text holds.
std::string fields(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p + '\x1f';
  return out;
}

std::string flag(bool on) { return on ? "1" : "0"; }

std::string stamp(Timestamp t) { return std::to_string(t.time_since_epoch().count()); }

// A coloured symbol drawn here, so the views need no icon theme.
QLabel* symbol(const QString& glyph, const QColor& color) {
  auto* l = new QLabel(glyph);
  l->setTextFormat(Qt::PlainText);
  ui::setColor(l, color);
  return l;
}

// A paired device's mark, a small computer drawn here: a glyph for it would need a font that
// has one, and without one it reads as a missing character.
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

}  // namespace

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

StatusSection::StatusSection(HostController& controller, int spacing, QWidget* parent)
    : QWidget(parent), controller_(controller), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(spacing);
  layout_->setAlignment(Qt::AlignTop);
  connect(&controller_, &HostController::changed, this, &StatusSection::refresh);
}

void StatusSection::refresh() {
  auto now = shown();
  if (now == shown_) return update();
  shown_ = std::move(now);
  // The keyboard stays in the section: a focused widget that goes would hand it to the next one in
  // the window (the service field, its text selected for the next key to replace).
  QWidget* focused = QApplication::focusWidget();
  const bool hadFocus = focused && isAncestorOf(focused) && !keeps(focused);
  const QString focusedName = hadFocus ? focused->objectName() : QString();
  if (hadFocus) setFocus(Qt::OtherFocusReason);
  // Old widgets go later: a button may be running the handler that changed the state.
  while (auto* item = layout_->takeAt(0)) {
    if (auto* w = item->widget()) {
      if (!keeps(w)) retire(w);
    } else if (auto* l = item->layout()) {
      while (auto* inner = l->takeAt(0)) {
        if (auto* w = inner->widget(); w && !keeps(w)) retire(w);
        delete inner;
      }
    }
    delete item;
  }
  fill(layout_);
  update();
  if (hadFocus && hasFocus()) {
    // The same control when it is still there, else the section's first button.
    QWidget* next = focusedName.isEmpty() ? nullptr : findChild<QWidget*>(focusedName);
    if (!next || !next->isEnabled())
      for (auto* b : findChildren<QAbstractButton*>())
        if (b->isEnabled() && (b->focusPolicy() & Qt::TabFocus)) {
          next = b;
          break;
        }
    if (next) {
      if (isVisible()) next->show();  // not at the layout's later turn: a hidden widget takes no focus
      next->setFocus(Qt::OtherFocusReason);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Update and link

HostUpdateSection::HostUpdateSection(HostController& controller, HostUpdates& updates, QWidget* parent)
    : StatusSection(controller, 6, parent), updates_(updates) {
  connect(&updates_, &HostUpdates::changed, this, &StatusSection::refresh);
  refresh();
}

std::string HostUpdateSection::shown() const {
  const auto offer = updates_.offer();
  if (!offer) return {};
  return fields({offer->version, offer->notes, flag(updates_.installing()), flag(updates_.problem().has_value()),
                 updates_.problem().value_or("")});
}

void HostUpdateSection::fill(QVBoxLayout* layout) {
  const auto offer = updates_.offer();
  if (!offer) return;
  const bool installing = updates_.installing();
  auto* title = ui::label(installing ? "Updating to Kuv Plim " + offer->version + "…"
                                     : "Kuv Plim " + offer->version + " is available",
                          Font::headline);
  auto* now = button("Update Now", this, [this] { updates_.install(); });
  now->setEnabled(!installing);
  layout->addWidget(new FittingRow(title, now));
  if (!offer->notes.empty()) layout->addWidget(ui::label(offer->notes, Font::callout));
  if (auto problem = updates_.problem()) {
    auto* l = ui::label(*problem, Font::callout);
    ui::setColor(l, ui::red());
    layout->addWidget(l);
  } else {
    layout->addWidget(
        secondaryLabel("It installs by itself when nothing is connected, and Kuv Plim starts again.", Font::caption));
  }
}

HostLinkSection::HostLinkSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 6, parent), field_(new QLineEdit) {
  field_->setObjectName("link.service");
  field_->setPlaceholderText("http://127.0.0.1:8797");
  ui::setFont(field_, Font::callout, false, true);
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& t) { setDraft(t.toStdString()); });
  connect(field_, &QLineEdit::returnPressed, this, &HostLinkSection::applyService);
  refresh();
}

std::string HostLinkSection::shownAddress() const { return draft_.value_or(controller_.serviceURL()); }

void HostLinkSection::setDraft(const std::string& text) {
  draft_ = text;
  refresh();
}

void HostLinkSection::applyService() {
  if (!draft_) return;
  const auto text = *draft_;
  draft_.reset();
  controller_.setServiceURL(text);
  refresh();
}

std::string HostLinkSection::shown() const {
  const auto& status = controller_.linkStatus();
  return fields({controller_.linkDescription(), controller_.serviceURL(), flag(draft_.has_value()),
                 draft_.value_or(""), controller_.pairing().hostDeviceID().value_or(""),
                 flag(controller_.isRunning()), flag(status.serviceConnected), std::to_string(status.sessionCount),
                 status.serviceError.value_or(""), flag(controller_.keepAwakeEnabled()),
                 flag(controller_.linkError().has_value()), controller_.linkError().value_or("")});
}

void HostLinkSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Link"), Font::headline));
  layout->addWidget(secondaryLabel(controller_.linkDescription(), Font::callout));

  // The field lives on across refreshes (it holds the keyboard while the user types).
  const auto shown = QString::fromStdString(shownAddress());
  if (field_->text() != shown) {
    field_->setText(shown);
    // A field narrower than the address shows its start, the scheme, unless the user is typing.
    if (!field_->hasFocus()) field_->setCursorPosition(0);
  }
  auto* service = ui::label(std::string("Service"), Font::callout, false);
  auto* apply = button("Apply", this, [this] { applyService(); });
  apply->setObjectName("link.apply");
  const auto problem = ServiceURLRule::problem(shownAddress());
  apply->setEnabled(shownAddress() != controller_.serviceURL() && !problem);
  auto* serviceRow = new QHBoxLayout;
  serviceRow->addWidget(service);
  serviceRow->addWidget(field_, 1);
  serviceRow->addWidget(apply);
  layout->addLayout(serviceRow);
  field_->show();
  if (draft_ && problem) {
    auto* l = ui::label(*problem, Font::caption);
    l->setObjectName("link.problem");
    ui::setColor(l, ui::red());
    layout->addWidget(l);
  }
  if (const auto& id = controller_.pairing().hostDeviceID()) {
    auto* l = ui::label("This computer's device id: " + ui::shortened(*id), Font::caption);
    ui::setFont(l, Font::caption, false, true);
    ui::setColor(l, ui::secondary());
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(l);
  }

  const auto& status = controller_.linkStatus();
  // The development link listens itself; it reaches no service.
  const bool dev = controller_.options().useDevLink;
  const char* state = !controller_.isRunning()        ? "Stopped"
                      : status.serviceConnected ? (dev ? "Listening on the development link" : "Connected to the service")
                      : dev                     ? "Starting the development link…"
                                                : "Connecting to the service…";
  // One text that wraps as needed; the count's words stay together.
  auto* stateText = new QLabel(QString(state).toHtmlEscaped() + " <span style=\"color:" + ui::secondary().name() +
                               "\">·&nbsp;" + QString::number(status.sessionCount) + "&nbsp;session(s)</span>");
  stateText->setTextFormat(Qt::RichText);
  stateText->setWordWrap(true);
  ui::setFont(stateText, Font::body);
  stateText->setObjectName("link.state");
  QPushButton* run;
  if (controller_.isRunning() && status.serviceError == "replaced") {
    run = button("Restart", this, [this] {
      controller_.stop();
      controller_.start();
    });
  } else if (controller_.isRunning()) {
    run = button("Stop", this, [this] { controller_.stop(); });
  } else {
    run = button("Start", this, [this] { controller_.start(); });
  }
  run->setObjectName("link.run");
  auto* stateLine = new QWidget;
  auto* stateRow = new QHBoxLayout(stateLine);
  stateRow->setContentsMargins(0, 0, 0, 0);
  stateRow->addWidget(statusDot(status.serviceConnected), 0, Qt::AlignTop);
  stateRow->addWidget(stateText, 1);
  layout->addWidget(new FittingRow(stateLine, run));

  auto* awake = new QCheckBox("Keep this computer awake while listening");
  awake->setObjectName("link.keepAwake");
  awake->setChecked(controller_.keepAwakeEnabled());
  connect(awake, &QCheckBox::toggled, this, [this](bool on) { controller_.setKeepAwakeEnabled(on); });
  layout->addWidget(awake);
  layout->addWidget(secondaryLabel(
      "The display can still sleep and lock. A computer that sleeps anyway (lid closed, low battery) can only be "
      "woken by Kuv Plim from the same network, with Wake-on-LAN on.",
      Font::caption));
  if (auto sentence = status.serviceErrorDescription()) {
    auto* l = ui::label(*sentence, Font::callout);
    l->setObjectName("link.serviceError");
    ui::setColor(l, ui::red());
    auto* errorRow = new QHBoxLayout;
    errorRow->addWidget(symbol("⛔", ui::red()), 0, Qt::AlignTop);
    errorRow->addWidget(l, 1);
    layout->addLayout(errorRow);
  }
  if (const auto& error = controller_.linkError()) {
    auto* l = ui::label(*error, Font::caption);
    l->setObjectName("link.error");
    ui::setColor(l, ui::red());
    layout->addWidget(l);
  }
}

// ---------------------------------------------------------------------------------------------
// Pairing, requests, paired devices

HostPairingSection::HostPairingSection(HostController& controller, double codeSize, QWidget* parent)
    : StatusSection(controller, 8, parent), codeSize_(codeSize) {
  refresh();
}

std::string HostPairingSection::shown() const {
  return fields({controller_.pairing().pairingLink().value_or(""), flag(controller_.isRunning())});
}

void HostPairingSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Pairing"), Font::headline));
  auto& pairing = controller_.pairing();
  if (const auto& link = pairing.pairingLink()) {
    const QImage code = QRCode::image(*link, codeSize_);
    if (!code.isNull()) {
      // Stretched to exactly the code size, module edges kept sharp.
      const int pixels = static_cast<int>(codeSize_ * 2);
      QImage sharp = code.scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::FastTransformation);
      sharp.setDevicePixelRatio(2);
      auto* picture = new QLabel;
      picture->setObjectName("pairing.qr");
      picture->setPixmap(QPixmap::fromImage(sharp));
      picture->setFixedSize(static_cast<int>(codeSize_), static_cast<int>(codeSize_));
      layout->addWidget(picture, 0, Qt::AlignHCenter);
      layout->addSpacing(4);
    }
    layout->addWidget(ui::label(std::string("Paste this link into Kuv Plim on the other computer:"), Font::callout));
    // The link has no blanks to wrap at: a read-only text that wraps anywhere, selectable.
    auto* text = new WrappedText(QString::fromStdString(*link));
    text->setObjectName("pairing.link");
    ui::setFont(text, Font::caption, false, true);
    layout->addWidget(text);
    const auto copied = *link;
    auto* copy = button("Copy link", this, [copied] { QGuiApplication::clipboard()->setText(QString::fromStdString(copied)); });
    auto* close = button("Close pairing", this, [this] { controller_.pairing().cancelPairing(); });
    layout->addLayout(row({copy, close}));
  } else {
    auto* show = button("Show pairing code", this, [this] { controller_.pairing().beginPairing(); });
    show->setObjectName("pairing.show");
    show->setEnabled(controller_.isRunning());
    layout->addLayout(row({show}));
  }
}

HostPairRequestsSection::HostPairRequestsSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 10, parent) {
  refresh();
}

std::string HostPairRequestsSection::shown() const {
  std::string out;
  for (const auto& r : controller_.pairRequests()) out += fields({r.deviceID, r.deviceName, r.code, stamp(r.received)});
  return out;
}

void HostPairRequestsSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Pairing request"), Font::headline));
  for (const auto& request : controller_.pairRequests()) {
    auto* block = new QFrame;
    block->setObjectName("pairing.request");
    block->setStyleSheet("QFrame#pairing\\.request { background: rgba(10, 132, 255, 31); border-radius: 10px; }");
    auto* inner = new QVBoxLayout(block);
    inner->setContentsMargins(12, 12, 12, 12);
    inner->setSpacing(6);
    auto* who = ui::label("“" + request.deviceName + "” wants to pair with this computer.");
    ui::setFont(who, Font::body, true);
    inner->addWidget(who);
    inner->addWidget(ui::label(std::string("Approve only if your device shows this code:"), Font::callout));
    auto* code = ui::label(ui::groupedCode(request.code), Font::body, false);
    QFont f("DejaVu Sans Mono");
    f.setPixelSize(30);
    f.setWeight(QFont::DemiBold);
    code->setFont(f);
    inner->addWidget(code);
    inner->addWidget(secondaryLabel("Device " + ui::shortened(request.deviceID) + " · expires 60 seconds after " +
                                        timeOfDay(request.received),
                                    Font::caption));
    const auto r = request;
    auto* deny = button("Deny", this, [this, r] { controller_.pairing().deny(r); });
    ui::setColor(deny, ui::red());
    auto* approve = button("Approve", this, [this, r] { controller_.pairing().approve(r); });
    auto* answers = new QHBoxLayout;
    answers->addStretch(1);
    answers->addWidget(deny);
    answers->addWidget(approve);
    inner->addLayout(answers);
    layout->addWidget(block);
  }
}

HostPairedSection::HostPairedSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 8, parent) {
  refresh();
}

std::string HostPairedSection::shown() const {
  std::string out;
  for (const auto& p : controller_.pairing().pairedDevices())
    out += fields({p.id, p.name, p.pairedAt ? stamp(*p.pairedAt) : ""});
  return out;
}

void HostPairedSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Paired devices"), Font::headline));
  const auto& devices = controller_.pairing().pairedDevices();
  if (devices.empty()) layout->addWidget(secondaryLabel("None. Show a pairing code and paste its link into Kuv Plim."));
  for (const auto& peer : devices) {
    auto* name = ui::label(peer.name);
    std::string detail = ui::shortened(peer.id);
    if (peer.pairedAt) detail += " · paired " + dateAndTime(*peer.pairedAt);
    auto* id = ui::label(detail, Font::caption);
    ui::setFont(id, Font::caption, false, true);
    ui::setColor(id, ui::secondary());
    const auto p = peer;
    auto* remove = button("Remove", this, [this, p] { controller_.pairing().removePairedDevice(p); });
    ui::setColor(remove, ui::red());
    layout->addWidget(symbolRow(deviceSymbol(ui::secondary()), {name, id}, remove));
  }
}

// ---------------------------------------------------------------------------------------------
// Device, source, permissions, log

HostDeviceSection::HostDeviceSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 6, parent) {
  refresh();
}

std::vector<std::string> HostDeviceSection::pathParts(const StreamingSession::Summary& s) {
  std::vector<std::string> parts{"via " + std::string(displayName(s.path))};
  if (s.videoPaused) parts.push_back(" · video paused");
  if (s.soundOn) parts.push_back(" · sound");
  if (s.micDevice) parts.push_back(" · mic into " + *s.micDevice);
  return parts;
}

std::optional<std::string> HostDeviceSection::streamLine(const StreamingSession::Summary& s) {
  if (!s.stream) return std::nullopt;
  return std::to_string(s.stream->width) + "×" + std::to_string(s.stream->height) + " px · " + s.stream->source +
         " · target " + std::to_string(s.stream->bitrate / 1000) + " kbps";
}

std::string HostDeviceSection::sendingLine(const StreamingSession::Summary& s) {
  char text[256];
  const std::string rtt = s.rttMs ? format("%.1f ms", *s.rttMs) : "–";
  std::snprintf(text, sizeof text, "Sending %.1f fps, %.0f kbps · dropped sends %d · RTT %s", s.fps, s.kbps,
                static_cast<int>(s.droppedSends), rtt.c_str());
  return text;
}

std::optional<std::string> HostDeviceSection::clientLine(const StreamingSession::Summary& s) {
  if (!s.clientStats) return std::nullopt;
  return format("Client shows %.1f fps · decode %.1f ms · frame age %.1f ms", s.clientStats->fps.value_or(0),
                s.clientStats->codecMs.value_or(0), s.clientStats->frameAgeMs.value_or(0));
}

std::string HostDeviceSection::shown() const {
  const auto& summary = controller_.summary();
  return summary ? fields({"1", summary->clientName}) : std::string();
}

void HostDeviceSection::fill(QVBoxLayout* layout) {
  path_.clear();
  lines_.clear();
  layout->addWidget(ui::label(std::string("Connected device"), Font::headline));
  const auto& summary = controller_.summary();
  if (!summary) {
    layout->addWidget(secondaryLabel("None"));
    return;
  }
  auto* name = ui::label(summary->clientName);
  name->setObjectName("device.name");
  ui::setFont(name, Font::body, true);
  auto* disconnect = button("Disconnect", this, [this] {
    if (auto s = controller_.session()) s->close("disconnected from the host");
  });
  disconnect->setObjectName("device.disconnect");
  layout->addLayout(row({name, disconnect}, true));

  // The path: "via …", then video paused (orange), sound, microphone (red); each shown when it applies.
  auto* path = new QHBoxLayout;
  path->setSpacing(0);
  for (const QColor& colour : {ui::secondary(), ui::orange(), ui::secondary(), ui::red()}) {
    auto* l = ui::label(std::string(), Font::callout, false);
    l->setObjectName("device.path");
    ui::setColor(l, colour);
    path->addWidget(l);
    path_.push_back(l);
  }
  path->addStretch(1);
  layout->addLayout(path);
  for (int i = 0; i < 3; ++i) {
    auto* l = ui::label(std::string(), Font::callout);
    l->setObjectName("device.line");
    layout->addWidget(l);
    lines_.push_back(l);
  }
}

void HostDeviceSection::update() {
  const auto& summary = controller_.summary();
  if (!summary || path_.size() != 4 || lines_.size() != 3) return;
  auto set = [](QLabel* label, const std::optional<std::string>& text) {
    label->setVisible(text.has_value());
    const auto shown = QString::fromStdString(text.value_or(""));
    if (label->text() != shown) label->setText(shown);
  };
  const auto parts = pathParts(*summary);
  auto part = [&](const char* prefix) -> std::optional<std::string> {
    for (const auto& p : parts)
      if (p.starts_with(prefix)) return p;
    return std::nullopt;
  };
  set(path_[0], parts.front());
  set(path_[1], part(" · video paused"));
  set(path_[2], part(" · sound"));
  set(path_[3], part(" · mic into "));
  set(lines_[0], streamLine(*summary));
  set(lines_[1], sendingLine(*summary));
  set(lines_[2], clientLine(*summary));
}

HostSourceSection::HostSourceSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 8, parent) {
  refresh();
}

std::string HostSourceSection::inputLine(InputMode mode, bool inputGranted) {
  std::string line = "Input: " + rawValue(mode);
  if (!inputGranted && mode != InputMode::dryRun) line += " (remote input not granted: input is logged, not injected)";
  return line;
}

std::string HostSourceSection::shown() const {
  return fields({rawValue(controller_.sourceKind()), rawValue(controller_.options().inputMode),
                 flag(controller_.grant().inputGranted()), flag(controller_.virtualDisplayEnabled())});
}

void HostSourceSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Capture"), Font::headline));
  auto* picker = new QHBoxLayout;
  picker->setSpacing(0);
  picker->addWidget(ui::label(std::string("Source"), Font::body, false));
  picker->addSpacing(8);
  auto* group = new QButtonGroup(this);
  for (auto [kind, title] : {std::pair{CaptureSourceKind::testPattern, "Test pattern"},
                             std::pair{CaptureSourceKind::display, "Display"}}) {
    auto* b = new QPushButton(title);
    b->setObjectName(QString("source.") + QString::fromStdString(rawValue(kind)));
    b->setCheckable(true);
    b->setAutoDefault(false);
    b->setChecked(controller_.sourceKind() == kind);
    group->addButton(b);
    connect(b, &QPushButton::clicked, this, [this, k = kind] {
      if (controller_.sourceKind() != k) controller_.setSourceKind(k);
    });
    picker->addWidget(b);
  }
  picker->addStretch(1);
  layout->addLayout(picker);
  auto* input = secondaryLabel(inputLine(controller_.options().inputMode, controller_.grant().inputGranted()),
                               Font::callout);
  input->setObjectName("source.input");
  layout->addWidget(input);
  auto* virtualDisplay = new QCheckBox("Virtual display shaped like the client's window");
  virtualDisplay->setChecked(controller_.virtualDisplayEnabled());
  connect(virtualDisplay, &QCheckBox::toggled, this, [this](bool on) { controller_.setVirtualDisplayEnabled(on); });
  layout->addWidget(virtualDisplay);
  layout->addWidget(secondaryLabel("Creates an extra display shaped like the client's video area while a session uses "
                                   "the Main display source. The window manager will rearrange windows.",
                                   Font::caption));
}

HostPermissionsSection::HostPermissionsSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 8, parent) {
  refresh();
}

std::string HostPermissionsSection::shown() const {
  auto& grant = controller_.grant();
  std::string out;
  for (const auto& r : grant.rows()) out += r.title + '\x1e' + r.detail + '\x1e' + flag(r.granted) + '\x1f';
  return out + grant.note().value_or("") + '\x1f' + flag(grant.stoppable());
}

void HostPermissionsSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Permissions"), Font::headline));
  auto& grant = controller_.grant();
  for (const auto& r : grant.rows()) {
    auto* mark = r.granted ? symbol("✔", ui::green()) : symbol("⚠", ui::orange());
    QPushButton* open = nullptr;
    if (!r.granted) {
      // There is no settings pane to open here: ask the desktop again, or say what is missing and look again.
      open = button(grant.askable() ? "Share Again" : "Check Again", this,
                    [this, which = r.which] { controller_.openPermission(which); });
      open->setObjectName("permissions.open");
    }
    layout->addWidget(symbolRow(mark, {ui::label(r.title), secondaryLabel(r.detail, Font::caption)}, open));
  }
  // The desktop's sharing ends here as from the desktop's own control; "Share Again" shares again.
  if (auto note = grant.note()) layout->addWidget(secondaryLabel(*note, Font::caption));
  if (grant.stoppable()) {
    auto* stop = button("Stop Sharing", this, [this] { controller_.stopSharing(); });
    stop->setObjectName("permissions.stop");
    layout->addWidget(stop);
  }
}

HostLogSection::HostLogSection(HostController& controller, QWidget* parent) : StatusSection(controller, 4, parent) {
  refresh();
}

std::string HostLogSection::shown() const {
  const auto& lines = controller_.logLines();
  std::string out;
  for (std::size_t i = lines.size() > shownLines ? lines.size() - shownLines : 0; i < lines.size(); ++i)
    out += lines[i] + '\x1f';
  return out;
}

void HostLogSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Log"), Font::headline));
  const auto& lines = controller_.logLines();
  const std::size_t first = lines.size() > shownLines ? lines.size() - shownLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    auto* l = ui::label(lines[i], Font::caption2);
    l->setObjectName("log.line");
    ui::setFont(l, Font::caption2, false, true);
    // Two whole lines at most: a longer line shows its start, not its middle.
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setMaximumHeight(2 * l->fontMetrics().lineSpacing() + 2);
    // Long ids must not widen the view; the height still follows the width (one line or two).
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    l->setSizePolicy(policy);
    layout->addWidget(l);
  }
}

}  // namespace vzhost
