#include "app/client/ui/SessionScreen.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QParallelAnimationGroup>
#include <QPainter>
#include <QPropertyAnimation>
#include <cmath>

#include "app/client/controls/ControlBar.h"
#include "app/client/controls/ControlCards.h"
#include "app/client/controls/MoreMenu.h"
#include "app/client/controls/SessionSeam.h"
#include "app/client/ui/SessionView.h"
#include "base/ThreadRole.h"

namespace vzclient {

using namespace controls;

namespace {

// A label on a dark rounded background; a negative radius draws a capsule.
class Plate : public QLabel {
 public:
  Plate(double radius, double opacity, QWidget* parent) : QLabel(parent), radius_(radius), opacity_(opacity) {
    setTextFormat(Qt::PlainText);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette white = palette();
    white.setColor(QPalette::WindowText, Qt::white);
    setPalette(white);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0, 0, 0, int(std::lround(opacity_ * 255))));
      const double r = radius_ < 0 ? std::min(height(), 2 * 22) / 2.0 : radius_;
      p.drawRoundedRect(QRectF(rect()), r, r);
    }
    QLabel::paintEvent(e);
  }

 private:
  double radius_;
  double opacity_;
};

// A dark rounded ground for a notice that holds controls of its own.
class Ground : public QWidget {
 public:
  explicit Ground(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 210));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
  }
};

// The cards come and go in 0.2 s.
constexpr int cardSeconds = 200;

QRect snapped(const QRectF& r) {
  return QRect(int(std::lround(r.x())), int(std::lround(r.y())), std::max(1, int(std::lround(r.width()))),
               std::max(1, int(std::lround(r.height()))));
}

}  // namespace

SessionScreen::SessionScreen(PlimModel& model, std::shared_ptr<PlimSession> session, QWidget* parent)
    : QWidget(parent), model_(&model), session_(std::move(session)), clock_(model.sessionServices().clock) {
  VZ_MAIN_THREAD();
  if (!clock_) clock_ = PlimClock::system();
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setAutoFillBackground(true);

  view_ = new SessionView(session_, &model, false, this);

  toolbarRow_ = new QWidget(this);
  toolbarRow_->setAutoFillBackground(true);
  QPalette bar = toolbarRow_->palette();
  bar.setColor(QPalette::Window, QApplication::palette().color(QPalette::Window));
  toolbarRow_->setPalette(bar);
  auto* row = new QHBoxLayout(toolbarRow_);
  row->setContentsMargins(12, 4, 4, 4);
  row->setSpacing(8);
  subtitle_ = new QLabel(toolbarRow_);
  subtitle_->setTextFormat(Qt::PlainText);
  QPalette dim = subtitle_->palette();
  dim.setColor(QPalette::WindowText, dim.color(QPalette::PlaceholderText));
  subtitle_->setPalette(dim);
  row->addWidget(subtitle_);
  row->addStretch(1);
  toolbar_ = new ControlBar(ControlBar::Style::toolbar, toolbarRow_);
  row->addWidget(toolbar_);
  more_ = new MoreMenu(model, session_, this);
  toolbar_->setMoreMenu(more_);

  strip_ = new ControlBar(ControlBar::Style::strip, this);
  strip_->hide();

  stats_ = new Plate(6, 0.65, this);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(11);  // points of the picture, as the view lays it out
  stats_->setFont(mono);
  stats_->setContentsMargins(8, 8, 8, 8);
  stats_->hide();

  navigator_ = new MagnifierNavigatorView(session_, this);
  navigator_->hide();

  badge_ = new DisplayBadgeView(session_, this);
  badge_->setGraphicsEffect(new QGraphicsOpacityEffect(badge_));
  badge_->hide();

  notice_ = new Plate(-1, 0.75, this);
  notice_->setWordWrap(true);
  notice_->setAlignment(Qt::AlignCenter);
  notice_->setContentsMargins(14, 8, 14, 8);
  notice_->hide();

  // Out of the way of what is being typed into, and selectable: the user copies the characters
  // from it to paste them.
  untyped_ = new Ground(this);
  untyped_->setObjectName("session.untyped");
  auto* untypedRow = new QHBoxLayout(untyped_);
  untypedRow->setContentsMargins(12, 8, 8, 8);
  untypedRow->setSpacing(10);
  untypedText_ = new QLabel(untyped_);
  untypedText_->setTextFormat(Qt::PlainText);
  untypedText_->setWordWrap(true);
  untypedText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QPalette light = untypedText_->palette();
  light.setColor(QPalette::WindowText, Qt::white);
  light.setColor(QPalette::Text, Qt::white);
  untypedText_->setPalette(light);
  untypedRow->addWidget(untypedText_, 1);
  untypedDone_ = new QPushButton("OK", untyped_);
  untypedDone_->setFocusPolicy(Qt::NoFocus);  // the keys stay with the host
  untypedRow->addWidget(untypedDone_, 0, Qt::AlignTop);
  connect(untypedDone_, &QPushButton::clicked, this, [this] { session_->dismissUntyped(); });
  untyped_->hide();

  // Queued: an action may take down the bar whose button was clicked.
  for (auto* bar : {toolbar_, strip_})
    connect(
        bar, &ControlBar::triggered, this,
        [this](Action action) {
          if (model_) controls::perform(action, *model_, *session_);
        },
        Qt::QueuedConnection);

  std::weak_ptr<PlimSession> weak = session_;
  noticeTimer_ = std::make_unique<NoticeTimer>(
      clock_, [weak] { return weak.lock() ? weak.lock()->core().notice() : std::nullopt; },
      [weak] {
        if (auto s = weak.lock()) s->setNotice(std::nullopt);
      });
  badgeTimer_ = std::make_unique<BadgeTimer>(clock_, [this] { refresh(); });

  connect(session_.get(), &PlimSession::changed, this, &SessionScreen::refresh);
  connect(&model, &PlimModel::changed, this, &SessionScreen::refresh);
  refresh();
}

SessionScreen::~SessionScreen() {
  disconnect(session_.get(), nullptr, this, nullptr);
  if (model_) disconnect(model_, nullptr, this, nullptr);
  badgeTimer_.reset();
  noticeTimer_->screenGone();  // a notice still shown goes with the screen
}

std::string SessionScreen::title() const { return session_->hostName(); }

QWidget* SessionScreen::cardView() const { return cardFrame_ ? cardFrame_->card() : nullptr; }

QWidget* SessionScreen::scrim() const { return scrim_; }

void SessionScreen::resizeEvent(QResizeEvent*) { relayout(); }

void SessionScreen::applyTitle() {
  auto* w = window();
  if (!seen_ || !isVisible() || !w || w == this) return;
  if (!titled_) previousTitle_ = w->windowTitle();
  titled_ = true;
  const auto title = QString::fromStdString(seen_->hostName);
  if (w->windowTitle() != title) w->setWindowTitle(title);
}

void SessionScreen::showEvent(QShowEvent*) { applyTitle(); }

// The window's own title comes back when the screen goes (it is hidden before it is deleted).
void SessionScreen::hideEvent(QHideEvent*) {
  if (!titled_) return;
  titled_ = false;
  if (auto* w = window(); w && w != this) w->setWindowTitle(previousTitle_);
}

void SessionScreen::refresh() {
  if (!model_ || !badgeTimer_ || refreshing_) return;
  auto in = controlsInput(*model_, *session_);
  if (!seen_ || seen_->displayChanges != in.displayChanges) {
    // When the overlays appear and whenever the count moves (its callback comes back here).
    refreshing_ = true;
    badgeTimer_->displayChangesChanged(in.displayChanges);
    refreshing_ = false;
  }
  const int badge = badgeTimer_->shown();
  if (seen_ && *seen_ == in && badge == seenBadge_) return;
  seen_ = in;
  seenBadge_ = badge;
  noticeTimer_->noticeChanged(in.notice);

  applyTitle();
  subtitle_->setText(QString::fromStdString(subtitle(in)));
  toolbar_->setItems(toolbarItems(in));
  if (in.isFullScreen) strip_->setItems(stripItems(in));
  toolbarRow_->setVisible(!in.isFullScreen);
  strip_->setVisible(in.isFullScreen);

  const auto o = overlays(in, badge);
  stats_->setVisible(o.stats);
  stats_->setText(QString::fromStdString(in.statsText));
  showCard(o.windowsCard ? Card::windows : o.qualityCard ? Card::quality : o.displaysCard ? Card::displays : Card::none);
  navigator_->setVisible(o.navigator);
  if (o.navigator) navigator_->setAspect(*navigatorAspect(in.stream));
  if (o.badge != badge_->isVisible()) {
    auto* fade = new QPropertyAnimation(badge_->graphicsEffect(), "opacity", badge_);
    fade->setDuration(200);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    fade->setStartValue(o.badge ? 0.0 : 1.0);
    fade->setEndValue(o.badge ? 1.0 : 0.0);
    if (o.badge) {
      badge_->refresh();
      badge_->show();
    } else {
      connect(fade, &QPropertyAnimation::finished, badge_, [this] {
        if (!seen_ || !overlays(*seen_, seenBadge_).badge) badge_->hide();
      });
    }
    fade->start(QAbstractAnimation::DeleteWhenStopped);
  } else if (o.badge) {
    badge_->refresh();
  }
  notice_->setVisible(o.notice);
  notice_->setText(QString::fromStdString(in.notice.value_or("")));
  if (in.untyped) untypedText_->setText(QString::fromStdString(untypedNotice(*in.untyped, in.has("clipboard"))));
  untyped_->setVisible(o.untyped);
  relayout();
}

void SessionScreen::showCard(Card card) {
  if (card == shownCard_) return;
  shownCard_ = card;
  if (cardFrame_) {
    // The card itself goes at once (its list requests and preview wishes end with it); a picture
    // of it moves off through the top edge and fades.
    auto* ghost = new QLabel(this);
    ghost->setAttribute(Qt::WA_TransparentForMouseEvents);
    ghost->setPixmap(cardFrame_->grab());
    ghost->setGeometry(cardFrame_->geometry());
    auto* fade = new QGraphicsOpacityEffect(ghost);
    ghost->setGraphicsEffect(fade);
    ghost->show();
    ghost->raise();
    auto* leave = new QParallelAnimationGroup(ghost);
    auto* move = new QPropertyAnimation(ghost, "pos", leave);
    move->setDuration(cardSeconds);
    move->setEndValue(QPoint(ghost->x(), int(picture_.top()) - ghost->height()));
    auto* out = new QPropertyAnimation(fade, "opacity", leave);
    out->setDuration(cardSeconds);
    out->setEndValue(0.0);
    leave->addAnimation(move);
    leave->addAnimation(out);
    connect(leave, &QAbstractAnimation::finished, ghost, &QObject::deleteLater);
    leave->start();
  }
  // Later: the card may be going from inside its own button's click.
  for (QWidget* w : {static_cast<QWidget*>(cardFrame_.data()), static_cast<QWidget*>(scrim_.data())})
    if (w) {
      w->hide();
      w->deleteLater();
    }
  cardFrame_ = nullptr;
  scrim_ = nullptr;
  if (card == Card::none || !model_) return;
  QWidget* view = nullptr;
  switch (card) {
    case Card::displays: view = new DisplaySwitcherView(model_->cards(), session_); break;
    case Card::quality: view = new QualityCardView(model_->cards(), session_, clock_); break;
    case Card::windows: view = new WindowPickerView(model_->cards(), session_, clock_); break;
    case Card::none: break;
  }
  scrim_ = new Scrim(this);
  connect(scrim_, &Scrim::clicked, this, [this, card] {
    if (!model_) return;
    if (card == Card::displays) model_->cards().setShowDisplays(false);
    if (card == Card::quality) model_->cards().setShowQuality(false);
    if (card == Card::windows) model_->cards().setShowWindows(false);
  });
  cardFrame_ = new CardFrame(view, this);
  scrim_->show();
  cardFrame_->show();
  // In from the top edge, with a little give at the end as a spring has.
  cardSlide_ = new QPropertyAnimation(cardFrame_, "pos", cardFrame_);
  cardSlide_->setDuration(cardSeconds);
  cardSlide_->setEasingCurve(QEasingCurve(QEasingCurve::OutBack));
  relayout();
  cardSlide_->start(QAbstractAnimation::DeleteWhenStopped);
}

void SessionScreen::relayout() {
  const bool full = seen_ && seen_->isFullScreen;
  double top = 0;
  if (!full) {
    const int h = toolbarRow_->sizeHint().height();
    toolbarRow_->setGeometry(0, 0, width(), h);
    top = h;
  }
  const QSizeF content(width(), std::max(0.0, height() - top));
  picture_ = controls::pictureRect(content, full, pictureAspect(seen_ ? seen_->stream : std::nullopt)).translated(0, top);
  const QRect pr = snapped(picture_);
  if (view_->geometry() != pr) view_->setGeometry(pr);
  if (full) strip_->setGeometry(0, pr.bottom() + 1, width(), int(stripHeight));

  // The overlays, back to front, each inside the picture.
  if (stats_->isVisible()) {
    stats_->adjustSize();
    stats_->move(pr.left() + 10, pr.bottom() + 1 - 10 - stats_->height());
    stats_->raise();
  }
  if (scrim_ && cardFrame_) {
    scrim_->setGeometry(pr);
    scrim_->raise();
    cardFrame_->adjustSize();
    QSize size = cardFrame_->sizeHint();
    size.setHeight(std::min(size.height(), std::max(1, pr.height() - 12)));
    const QRect place(pr.left() + (pr.width() - size.width()) / 2, pr.top() + 12, size.width(), size.height());
    if (cardSlide_ && cardSlide_->state() != QAbstractAnimation::Running) {
      cardSlide_->setStartValue(QPoint(place.left(), pr.top() - place.height()));
      cardSlide_->setEndValue(place.topLeft());
      cardFrame_->setGeometry(place.translated(0, pr.top() - place.height() - place.top()));
    } else if (cardSlide_) {
      cardSlide_->setEndValue(place.topLeft());
      cardFrame_->resize(place.size());
    } else {
      cardFrame_->setGeometry(place);
    }
    cardFrame_->raise();
  }
  if (navigator_->isVisible()) {
    const QSize n = navigator_->size();
    navigator_->move(pr.right() + 1 - 12 - n.width(), pr.bottom() + 1 - 12 - n.height());
    navigator_->raise();
  }
  if (badge_->isVisible()) {
    badge_->adjustSize();
    badge_->move(pr.left() + (pr.width() - badge_->width()) / 2, pr.top() + 14);
    badge_->raise();
  }
  if (notice_->isVisible()) {
    // One line when it fits, else wrapped at the widest the picture allows.
    const int most = std::max(100, std::min(pr.width() - 40, 640));
    const QMargins m = notice_->contentsMargins();
    const int natural = notice_->fontMetrics().horizontalAdvance(notice_->text()) + m.left() + m.right() + 2;
    const int w = std::min(natural, most);
    notice_->resize(w, notice_->heightForWidth(w));
    notice_->move(pr.left() + (pr.width() - notice_->width()) / 2, pr.bottom() + 1 - 30 - notice_->height());
    notice_->raise();
  }
  if (untyped_->isVisible()) {
    const int w = std::max(120, std::min(pr.width() - 24, 340));
    auto* layout = untyped_->layout();
    untyped_->resize(w, layout->hasHeightForWidth() ? layout->heightForWidth(w) : untyped_->sizeHint().height());
    untyped_->move(pr.right() + 1 - 12 - w, pr.top() + 12);
    untyped_->raise();
  }
  if (!full) toolbarRow_->raise();  // cards come and go under the toolbar
}

}  // namespace vzclient
