#include "app/client/controls/ControlCards.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>

#include "app/client/controls/ControlBar.h"
#include "app/client/model/ModelCards.h"
#include "app/client/session/PlimSession.h"
#include "app/client/store/PlimSettings.h"
#include "base/ThreadRole.h"
#include "kit/protocol/Feature.h"

namespace vzclient::controls {

using zuzoze::StreamQuality;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QLabel* plain(const std::string& text, QWidget* parent = nullptr) {
  auto* l = new QLabel(qs(text), parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

QFont scaled(QFont f, double factor, QFont::Weight weight) {
  f.setPointSizeF(f.pointSizeF() * factor);
  f.setWeight(weight);
  return f;
}

QFont headline(const QFont& base) { return scaled(base, 1.15, QFont::DemiBold); }
QFont caption(const QFont& base) { return scaled(base, 0.85, QFont::Normal); }
QFont caption2(const QFont& base, QFont::Weight weight) { return scaled(base, 0.75, weight); }

void secondary(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
  w->setPalette(p);
}

QColor secondaryColour(const QWidget* w) { return w->palette().color(QPalette::PlaceholderText); }

QPushButton* doneButton(QWidget* parent) {
  auto* done = new QPushButton("Done", parent);
  done->setFocusPolicy(Qt::NoFocus);  // Escape reaches the card through the session view's card keys
  return done;
}

// A header of a card: the title, a flexible space of at least 8 points, "Done".
QHBoxLayout* header(QLabel* title, QPushButton* done) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(title);
  row->addSpacing(8);
  row->addStretch(1);
  row->addWidget(done);
  return row;
}

}  // namespace

// --- frame and scrim ---

CardFrame::CardFrame(QWidget* card, QWidget* parent) : QFrame(parent), card_(card) {
  VZ_MAIN_THREAD();
  // The application's colours, not the black of the picture around it.
  QPalette own = palette();
  own.setColor(QPalette::Window, QApplication::palette().color(QPalette::Window));
  setPalette(own);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(card);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(18);
  shadow->setOffset(0, 0);
  shadow->setColor(QColor(0, 0, 0, int(0.33 * 255)));
  setGraphicsEffect(shadow);
}

void CardFrame::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  QColor material = palette().color(QPalette::Window);
  material.setAlphaF(0.96f);
  p.setBrush(material);
  p.drawRoundedRect(QRectF(rect()), 14, 14);
}

Scrim::Scrim(QWidget* parent) : QWidget(parent) {}

void Scrim::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, int(0.25 * 255)));
}

void Scrim::mousePressEvent(QMouseEvent* e) {
  e->accept();
  emit clicked();
}

// --- quality card ---

QualityCardView::QualityCardView(ModelCards& cards, std::shared_ptr<PlimSession> session,
                                 std::shared_ptr<PlimClock> clock, QWidget* parent)
    : QWidget(parent), cards_(&cards), session_(std::move(session)) {
  VZ_MAIN_THREAD();
  std::weak_ptr<PlimSession> weak = session_;
  // Asked for even after the card closed: a change made just before "Done" still counts.
  card_ = std::make_unique<QualityCard>(std::move(clock), &PlimSettings::quality, [weak](const StreamQuality& q) {
    if (auto s = weak.lock()) s->setQuality(q, true);
  });
  setFixedWidth(540);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  auto* title = plain("Picture Quality", this);
  title->setFont(headline(font()));
  auto* done = doneButton(this);
  connect(done, &QPushButton::clicked, this, [this] {
    if (cards_) cards_->setShowQuality(false);
  });
  column->addLayout(header(title, done));
  now_ = plain("", this);
  now_->setWordWrap(true);
  now_->setFont(scaled(font(), 0.95, QFont::Normal));
  secondary(now_);
  column->addWidget(now_);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  column->addWidget(line);
  rows_ = new QWidget(this);
  grid_ = new QGridLayout(rows_);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(14);
  grid_->setVerticalSpacing(12);
  column->addWidget(rows_);
  footnote_ = plain("", this);
  footnote_->setWordWrap(true);
  footnote_->setFont(caption(font()));
  secondary(footnote_);
  column->addWidget(footnote_);
  connect(session_.get(), &PlimSession::changed, this, &QualityCardView::refresh);
  refresh();
}

QualityCardInput QualityCardView::input() const {
  QualityCardInput in;
  in.features = session_->core().hostFeatures();
  in.dataSaver = PlimSettings::flag("dataSaver");
  in.stream = session_->picture().stream();
  if (auto& a = session_->ticker().arriving()) in.arriving = std::pair(a->fps, a->kbps);
  return in;
}

void QualityCardView::buildRows() {
  const auto rows = qualityRows(input());
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.label);
  if (labels == builtRows_) return;
  builtRows_ = labels;
  while (auto* item = grid_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  dataSaver_ = fullColour_ = hdr_ = nullptr;
  rates_ = nullptr;
  automatic_ = chosen_ = nullptr;
  bitrateColumn_ = bitrateRow_ = scaleRow_ = nullptr;
  bitrate_ = scale_ = nullptr;
  int at = 0;
  auto place = [&](const std::string& label, QWidget* control) {
    auto* l = plain(label, rows_);
    grid_->addWidget(l, at, 0, Qt::AlignLeft | Qt::AlignTop);
    grid_->addWidget(control, at, 1, Qt::AlignLeft | Qt::AlignTop);
    ++at;
  };
  auto toggle = [&](const QualityRow& row, void (PlimSession::*set)(bool)) {
    auto* box = new QCheckBox(qs(row.control), rows_);
    box->setFocusPolicy(Qt::NoFocus);
    connect(box, &QCheckBox::clicked, this, [this, set](bool on) { (session_.get()->*set)(on); });
    place(row.label, box);
    return box;
  };
  auto slider = [&](int count, QSlider*& s, QLabel*& text) {
    auto* row = new QWidget(rows_);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    s = new QSlider(Qt::Horizontal, row);
    s->setRange(0, count - 1);
    s->setSingleStep(1);
    s->setPageStep(1);
    s->setMinimumWidth(280);
    s->setFocusPolicy(Qt::NoFocus);
    text = plain("", row);
    text->setFixedWidth(84);
    text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    h->addWidget(s);
    h->addWidget(text);
    return row;
  };
  for (const auto& row : rows) {
    if (row.label == "Data saver") {
      dataSaver_ = toggle(row, &PlimSession::setDataSaver);
    } else if (row.label == "Bitrate") {
      bitrateColumn_ = new QWidget(rows_);
      auto* v = new QVBoxLayout(bitrateColumn_);
      v->setContentsMargins(0, 0, 0, 0);
      v->setSpacing(6);
      auto* segments = new QWidget(bitrateColumn_);
      auto* h = new QHBoxLayout(segments);
      h->setContentsMargins(0, 0, 0, 0);
      h->setSpacing(0);
      automatic_ = new QPushButton("Automatic", segments);
      chosen_ = new QPushButton("Chosen", segments);
      auto* group = new QButtonGroup(segments);
      for (auto* b : {automatic_, chosen_}) {
        b->setCheckable(true);
        b->setFocusPolicy(Qt::NoFocus);
        group->addButton(b);
        h->addWidget(b);
      }
      h->addStretch(1);
      segments->setAccessibleName("Bitrate");
      connect(chosen_, &QPushButton::clicked, this, [this] {
        card_->setChosenBitrate(true, session_->picture().stream());
        showSliders();
      });
      connect(automatic_, &QPushButton::clicked, this, [this] {
        card_->setChosenBitrate(false, session_->picture().stream());
        showSliders();
      });
      v->addWidget(segments);
      bitrateRow_ = slider(int(StreamQuality::bitrateChoices().size()), bitrate_, bitrateText_);
      bitrateRow_->setGraphicsEffect(new QGraphicsOpacityEffect(bitrateRow_));
      v->addWidget(bitrateRow_);
      connect(bitrate_, &QSlider::valueChanged, this, [this](int v) {
        card_->setBitrateStep(v);
        showSliders();
      });
      place(row.label, bitrateColumn_);
    } else if (row.label == "Resolution") {
      scaleRow_ = slider(int(StreamQuality::scaleChoices.size()), scale_, scaleText_);
      connect(scale_, &QSlider::valueChanged, this, [this](int v) {
        card_->setScaleStep(v);
        showSliders();
      });
      place(row.label, scaleRow_);
    } else if (row.label == "Frame rate") {
      auto* segments = new QWidget(rows_);
      auto* h = new QHBoxLayout(segments);
      h->setContentsMargins(0, 0, 0, 0);
      h->setSpacing(0);
      rates_ = new QButtonGroup(segments);
      for (auto rate : zuzoze::FrameRates::choices) {
        auto* b = new QPushButton(QString::number(rate), segments);
        b->setCheckable(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setMinimumWidth(40);
        rates_->addButton(b, int(rate));
        h->addWidget(b);
      }
      segments->setAccessibleName("Frame rate");
      connect(rates_, &QButtonGroup::idClicked, this, [this](int rate) { session_->setFrameRate(rate); });
      place(row.label, segments);
    } else if (row.label == "Full colour") {
      fullColour_ = toggle(row, &PlimSession::setFullColour);
    } else if (row.label == "HDR") {
      hdr_ = toggle(row, &PlimSession::setHDR);
    }
  }
  showSliders();
}

void QualityCardView::showSliders() {
  const auto& s = card_->state();
  if (automatic_) {
    automatic_->setChecked(!s.chosenBitrate);
    chosen_->setChecked(s.chosenBitrate);
  }
  if (bitrate_) {
    QSignalBlocker block(bitrate_);
    const auto shown = s.shownBitrate(session_->picture().stream());
    bitrate_->setValue(shown.step);
    bitrateText_->setText(qs(shown.text));
    bitrate_->setEnabled(s.chosenBitrate);
    bitrateText_->setEnabled(s.chosenBitrate);
    static_cast<QGraphicsOpacityEffect*>(bitrateRow_->graphicsEffect())->setOpacity(s.chosenBitrate ? 1 : 0.45);
  }
  if (scale_) {
    QSignalBlocker block(scale_);
    scale_->setValue(int(std::lround(s.scaleStep)));
    scaleText_->setText(qs(s.scaleText()));
  }
}

void QualityCardView::refresh() {
  VZ_MAIN_THREAD();
  const auto in = input();
  buildRows();
  now_->setText(qs(qualityNowLine(in)));
  footnote_->setText(qs(qualityFootnote(in)));
  if (bitrateColumn_) bitrateColumn_->setEnabled(in.slidersActive());
  if (scaleRow_) scaleRow_->setEnabled(in.slidersActive());
  if (dataSaver_) dataSaver_->setChecked(in.dataSaver);
  if (fullColour_) {
    fullColour_->setChecked(PlimSettings::fullColour());
    fullColour_->setEnabled(!in.dataSaverOn());
  }
  if (hdr_) hdr_->setChecked(PlimSettings::flag("hdr"));
  if (rates_)
    if (auto* b = rates_->button(int(PlimSettings::frameRate()))) b->setChecked(true);
  showSliders();  // with "Automatic", the aim the stream names now
}

// --- display map, switcher, badge ---

DisplayMapView::DisplayMapView(MapKind kind, std::shared_ptr<PlimSession> session, QWidget* parent)
    : QWidget(parent), kind_(kind), session_(std::move(session)), pick_(new QVariantAnimation(this)) {
  VZ_MAIN_THREAD();
  pick_->setStartValue(0.0);
  pick_->setEndValue(1.0);
  pick_->setDuration(150);
  pick_->setEasingCurve(QEasingCurve::OutBack);  // a spring's small overshoot
  connect(pick_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  refresh();
}

double DisplayMapView::scaleOf(std::uint32_t id) const {
  const auto to = to_.find(id);
  if (to == to_.end()) return 1;
  const auto from = from_.find(id);
  const double start = from == from_.end() ? 1 : from->second;
  const double t = pick_->state() == QAbstractAnimation::Running ? pick_->currentValue().toDouble() : 1;
  return start + (to->second - start) * t;
}

void DisplayMapView::refresh() {
  VZ_MAIN_THREAD();
  const bool held = session_->displays().switcherOpen();
  map_ = displayMap(kind_, session_->displays().list(), held, session_->displays().switcherPick());
  setFixedSize(int(std::ceil(map_.size.width)), int(std::ceil(map_.size.height)));
  std::map<std::uint32_t, double> targets;
  for (const auto& tile : map_.tiles) targets[tile.id] = tile.picked ? 1.04 : 1;
  if (targets != to_) {
    std::map<std::uint32_t, double> now;
    for (const auto& [id, target] : targets) now[id] = scaleOf(id);
    from_ = std::move(now);
    to_ = std::move(targets);
    pick_->stop();
    pick_->start();
  }
  update();
}

void DisplayMapView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  for (const auto& tile : map_.tiles) {
    QRectF r(tile.rect.x, tile.rect.y, tile.rect.width, tile.rect.height);
    if (kind_ == MapKind::badge) {
      p.setPen(Qt::NoPen);
      p.setBrush(tile.current ? accentColour : QColor(255, 255, 255, int(0.22 * 255)));
      p.drawRoundedRect(r, 3, 3);
      continue;
    }
    p.save();
    if (const double k = scaleOf(tile.id); k != 1) {  // the picked one, enlarged about its centre
      p.translate(r.center());
      p.scale(k, k);
      p.translate(-r.center());
    }
    QPainterPath shape;
    shape.addRoundedRect(r, 6, 6);
    p.save();
    p.setClipPath(shape);
    const auto& previews = session_->displays().previews();
    if (auto it = previews.find(tile.id); it != previews.end() && !it->second.isNull())
      p.drawImage(r, it->second);
    else
      p.fillRect(r, QColor::fromRgbF(0.2f, 0.2f, 0.2f));
    QFont f = caption2(font(), QFont::Medium);
    const double labelHeight = QFontMetricsF(f).height() + 4;
    QRectF label(r.left(), r.bottom() - labelHeight, r.width(), labelHeight);
    p.fillRect(label, QColor(0, 0, 0, int(0.55 * 255)));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(label.adjusted(5, 2, -5, -2), Qt::AlignCenter,
               QFontMetricsF(f).elidedText(qs(tile.label), Qt::ElideRight, std::max(0.0, label.width() - 10)));
    p.restore();
    const double border = tile.current ? 3 : 1;
    p.setPen(QPen(tile.current ? accentColour : QColor(255, 255, 255, int(0.3 * 255)), border));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(border / 2, border / 2, -border / 2, -border / 2), 6, 6);
    if (tile.picked) {
      p.setPen(QPen(Qt::white, 3));
      p.drawRoundedRect(r.adjusted(-5 + 1.5, -5 + 1.5, 5 - 1.5, 5 - 1.5), 6, 6);
    }
    p.restore();
  }
}

void DisplayMapView::mousePressEvent(QMouseEvent* e) {
  if (kind_ == MapKind::badge) return e->ignore();
  for (const auto& tile : map_.tiles) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(tile.rect.x, tile.rect.y, tile.rect.width, tile.rect.height), 6, 6);
    if (shape.contains(e->position())) {
      emit picked(tile.id);
      return;
    }
  }
}

DisplaySwitcherView::DisplaySwitcherView(ModelCards& cards, std::shared_ptr<PlimSession> session, QWidget* parent)
    : QWidget(parent), cards_(&cards), session_(std::move(session)) {
  VZ_MAIN_THREAD();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(10);
  title_ = plain("", this);
  title_->setFont(headline(font()));
  column->addWidget(title_);
  map_ = new DisplayMapView(MapKind::switcher, session_, this);
  column->addWidget(map_);
  hint_ = plain("", this);
  hint_->setWordWrap(true);
  hint_->setFixedWidth(520);
  column->addWidget(hint_);
  connect(map_, &DisplayMapView::picked, this, [this](std::uint32_t id) {
    session_->displays().select(id);
    if (cards_) cards_->setShowDisplays(false);
  });
  connect(session_.get(), &PlimSession::changed, this, &DisplaySwitcherView::refresh);
  refresh();
}

DisplaySwitcherView::~DisplaySwitcherView() { withdraw(); }

void DisplaySwitcherView::refresh() {
  VZ_MAIN_THREAD();
  title_->setText(qs(switcherTitle(session_->hostName())));
  map_->refresh();
  const bool held = session_->displays().switcherOpen();
  hint_->setText(qs(switcherHint(session_->displays().list(), held, session_->displays().switcherPick())));
  if (held) {
    hint_->setFont(scaled(font(), 0.95, QFont::Medium));
    hint_->setPalette(palette());
  } else {
    hint_->setFont(caption(font()));
    secondary(hint_);
  }
}

void DisplaySwitcherView::showEvent(QShowEvent*) {
  if (asking_) return;
  asking_ = true;
  // Fixed for as long as the card stays up.
  session_->displays().setPreviews(switcherPreviewWidth(session_->displays().list()), "switcher");
}

void DisplaySwitcherView::hideEvent(QHideEvent*) { withdraw(); }

void DisplaySwitcherView::withdraw() {
  if (!asking_) return;
  asking_ = false;
  session_->displays().setPreviews(std::nullopt, "switcher");
}

DisplayBadgeView::DisplayBadgeView(std::shared_ptr<PlimSession> session, QWidget* parent)
    : QWidget(parent), session_(std::move(session)) {
  VZ_MAIN_THREAD();
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(12);
  map_ = new DisplayMapView(MapKind::badge, session_, this);
  row->addWidget(map_, 0, Qt::AlignVCenter);
  name_ = plain("", this);
  name_->setFont(headline(font()));
  QPalette white = name_->palette();
  white.setColor(QPalette::WindowText, Qt::white);
  name_->setPalette(white);
  row->addWidget(name_, 0, Qt::AlignVCenter);
  refresh();
}

void DisplayBadgeView::refresh() {
  VZ_MAIN_THREAD();
  map_->refresh();
  auto name = badgeName(session_->displays().list());
  name_->setVisible(name.has_value());
  name_->setText(qs(name.value_or("")));
  adjustSize();
}

void DisplayBadgeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, int(0.75 * 255)));
  p.drawRoundedRect(QRectF(rect()), 12, 12);
}

// --- window picker ---

WindowRowButton::WindowRowButton(const WindowRow& row, QWidget* parent) : QAbstractButton(parent), row_(row) {
  VZ_MAIN_THREAD();
  setFocusPolicy(Qt::NoFocus);
  setMinimumHeight(40);
  setAccessibleName(qs(row.first));
}

QSize WindowRowButton::sizeHint() const { return {432, row_.second.empty() ? 40 : 42}; }

void WindowRowButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  if (row_.focused) {
    QColor fill = accentColour;
    fill.setAlphaF(0.16f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, 6, 6);
  }
  if (row_.picked) {
    p.setPen(QPen(accentColour, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 6, 6);
  }
  const QColor text = palette().color(QPalette::WindowText);
  const QColor dim = secondaryColour(this);
  double x = 8;
  const QPixmap icon =
      controlIcon(row_.symbol, row_.focused ? accentColour : dim, 16).pixmap(16, 16);
  p.drawPixmap(QPointF(x + 2, r.center().y() - 8), icon);
  x += 20 + 10;
  double right = r.width() - 8;
  if (row_.display) {
    QFont f = caption(font());
    p.setFont(f);
    QFontMetricsF m(f);
    const double w = m.horizontalAdvance(qs(*row_.display));
    p.setPen(dim);
    p.drawText(QRectF(right - w, 0, w, r.height()), Qt::AlignVCenter | Qt::AlignRight, qs(*row_.display));
    p.drawPixmap(QPointF(right - w - 18, r.center().y() - 7), controlIcon("display", dim, 14).pixmap(14, 14));
    right -= w + 18 + 6;
  }
  QFont first = font();
  first.setWeight(row_.focused ? QFont::DemiBold : QFont::Normal);
  QFontMetricsF fm(first);
  QFont second = caption(font());
  QFontMetricsF sm(second);
  const double height = fm.height() + (row_.second.empty() ? 0 : 1 + sm.height());
  double y = (r.height() - height) / 2;
  const double width = std::max(0.0, right - x);
  p.setFont(first);
  p.setPen(text);
  p.drawText(QRectF(x, y, width, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             fm.elidedText(qs(row_.first), Qt::ElideRight, width));
  if (!row_.second.empty()) {
    y += fm.height() + 1;
    p.setFont(second);
    p.setPen(dim);
    p.drawText(QRectF(x, y, width, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(qs(row_.second), Qt::ElideRight, width));
  }
}

WindowPickerView::WindowPickerView(ModelCards& cards, std::shared_ptr<PlimSession> session,
                                   std::shared_ptr<PlimClock> clock, QWidget* parent)
    : QWidget(parent), cards_(&cards), session_(std::move(session)), clock_(std::move(clock)) {
  VZ_MAIN_THREAD();
  setFixedWidth(460);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(10);
  title_ = plain("", this);
  title_->setFont(headline(font()));
  auto* done = doneButton(this);
  connect(done, &QPushButton::clicked, this, [this] {
    if (cards_) cards_->setShowWindows(false);
  });
  column->addLayout(header(title_, done));
  empty_ = plain("No windows", this);
  secondary(empty_);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setMinimumHeight(44);
  column->addWidget(empty_);
  list_ = new QScrollArea(this);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setWidgetResizable(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list_->setFocusPolicy(Qt::NoFocus);
  listBody_ = new QWidget;
  listRows_ = new QVBoxLayout(listBody_);
  listRows_->setContentsMargins(0, 0, 0, 0);
  listRows_->setSpacing(2);
  list_->setWidget(listBody_);
  list_->viewport()->setAutoFillBackground(false);
  listBody_->setAutoFillBackground(false);
  column->addWidget(list_);
  seenPick_ = session_->displays().windowPick();
  connect(session_.get(), &PlimSession::changed, this, &WindowPickerView::refresh);
  refresh();
}

std::vector<WindowRowButton*> WindowPickerView::rows() const {
  VZ_MAIN_THREAD();
  std::vector<WindowRowButton*> out;
  for (int i = 0; i < listRows_->count(); ++i)
    if (auto* b = qobject_cast<WindowRowButton*>(listRows_->itemAt(i)->widget())) out.push_back(b);
  return out;
}

void WindowPickerView::refresh() {
  VZ_MAIN_THREAD();
  title_->setText(qs(windowPickerTitle(session_->hostName())));
  const auto& windows = session_->displays().windows();
  empty_->setVisible(windows.empty());
  list_->setVisible(!windows.empty());
  auto rows = windowRows(windows, session_->displays().list(), session_->displays().pickedWindow());
  if (!drawn_ || rows != shownRows_) {
    drawn_ = true;
    shownRows_ = rows;
    while (auto* item = listRows_->takeAt(0)) {
      if (auto* w = item->widget()) w->deleteLater();  // a row may be the one being clicked
      delete item;
    }
    for (const auto& row : rows) {
      auto* button = new WindowRowButton(row, listBody_);
      connect(button, &QAbstractButton::clicked, this, [this, id = row.id] {
        session_->displays().selectWindow(id);
        if (cards_) cards_->setShowWindows(false);
      });
      listRows_->addWidget(button);
    }
    list_->setFixedHeight(int(windowListHeight(rows.size())));
  }
  // Keeps the highlighted window in view as the arrows move it; a cleared pick stays put.
  const auto pick = session_->displays().windowPick();
  if (pick != seenPick_) {
    seenPick_ = pick;
    if (pick)
      for (auto* b : this->rows())
        if (b->row().id == *pick) {
          listBody_->adjustSize();
          list_->ensureWidgetVisible(b, 0, 0);
        }
  }
}

void WindowPickerView::showEvent(QShowEvent*) {
  if (refresh_) return;
  std::weak_ptr<PlimSession> weak = session_;
  refresh_ = std::make_unique<WindowListRefresh>(clock_, [weak] {
    auto s = weak.lock();
    if (s && s->core().hostHas(zuzoze::Feature::windowList)) s->core().send(zuzoze::ControlMessage::listWindows());
  });
}

void WindowPickerView::hideEvent(QHideEvent*) { refresh_.reset(); }

// --- magnifier navigator ---

MagnifierNavigatorView::MagnifierNavigatorView(std::shared_ptr<PlimSession> session, QWidget* parent)
    : QAbstractButton(parent), session_(std::move(session)) {
  VZ_MAIN_THREAD();
  setToolTip(navigatorHelp);
  setFocusPolicy(Qt::NoFocus);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(6);
  shadow->setOffset(0, 0);
  shadow->setColor(QColor(0, 0, 0, int(0.33 * 255)));
  setGraphicsEffect(shadow);
  connect(this, &QAbstractButton::clicked, this, [this] { session_->picture().setZoom(zuzoze::ViewZoom(1, 0, 0)); });
  connect(session_.get(), &PlimSession::changed, this, qOverload<>(&QWidget::update));
}

void MagnifierNavigatorView::setAspect(double aspect) {
  VZ_MAIN_THREAD();
  aspect_ = aspect;
  const auto n = Navigator::make(session_->picture().zoom(), aspect_);
  setFixedSize(int(std::ceil(n.size.width())), int(std::ceil(n.size.height())));
  update();
}

QSize MagnifierNavigatorView::sizeHint() const {
  VZ_MAIN_THREAD();
  const auto n = Navigator::make(session_->picture().zoom(), aspect_);
  return n.size.toSize();
}

void MagnifierNavigatorView::paintEvent(QPaintEvent*) {
  const auto n = Navigator::make(session_->picture().zoom(), aspect_);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF area(QPointF(0, 0), n.size);
  QPainterPath shape;
  shape.addRoundedRect(area, 7, 7);
  p.setClipPath(shape);
  const QImage* preview = nullptr;
  if (auto& d = session_->displays().list())
    if (auto it = session_->displays().previews().find(d->current); it != session_->displays().previews().end())
      preview = &it->second;
  if (preview && !preview->isNull()) {
    p.setOpacity(0.85);
    p.drawImage(area, *preview);
    p.setOpacity(1);
  } else {
    p.fillRect(area, QColor(0, 0, 0, int(0.6 * 255)));
  }
  p.setPen(QPen(Qt::white, 1.5));
  p.setBrush(QColor(255, 255, 255, int(0.15 * 255)));
  p.drawRect(n.frame.adjusted(0.75, 0.75, -0.75, -0.75));
  QFont f = caption2(font(), QFont::DemiBold);
  f.setStyleHint(QFont::Monospace);
  QFontMetricsF m(f);
  const QString label = qs(n.label);
  const QRectF capsule(4, 4, m.horizontalAdvance(label) + 8, m.height() + 2);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, int(0.6 * 255)));
  p.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(capsule, Qt::AlignCenter, label);
  p.setClipping(false);
  p.setPen(QPen(QColor(255, 255, 255, int(0.6 * 255)), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
}

}  // namespace vzclient::controls
