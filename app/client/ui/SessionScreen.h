#pragma once
// The client window's content while a session runs: the session view, the
// toolbar above it in a window (with the subtitle, which X11 windows lack) or
// the strip under the picture in full screen, and over the picture the
// statistics, the session cards with their scrims, the magnifier navigator,
// the display-change badge and the session's notice, and in its top right corner,
// until read, which characters the host could not type. It gives the window its
// title, clears notices 2.6 s after they were last set to a new text and keeps
// the badge up 1.8 s after each display change, on the session's clock.
//
// Threads: main thread only.
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/client/controls/SessionControls.h"
#include "app/client/model/PlimModel.h"

namespace vzclient {

class SessionView;

namespace controls {
class ControlBar;
class CardFrame;
class DisplayBadgeView;
class MagnifierNavigatorView;
class MoreMenu;
class Scrim;
}  // namespace controls

class SessionScreen : public QWidget {
  Q_OBJECT
 public:
  enum class Card { none, displays, quality, windows };

  SessionScreen(PlimModel& model, std::shared_ptr<PlimSession> session, QWidget* parent = nullptr);
  ~SessionScreen() override;

  SessionView* view() const { return view_; }
  QLabel* noticeLabel() const { return notice_; }
  // The notice of the characters the host could not type, kept until its button is pressed.
  QWidget* untypedView() const { return untyped_; }
  QLabel* untypedLabel() const { return untypedText_; }
  QPushButton* untypedButton() const { return untypedDone_; }
  QLabel* statsLabel() const { return stats_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QWidget* toolbarRow() const { return toolbarRow_; }
  controls::ControlBar* toolbar() const { return toolbar_; }
  controls::ControlBar* strip() const { return strip_; }
  controls::MoreMenu* moreMenu() const { return more_; }
  controls::DisplayBadgeView* badge() const { return badge_; }
  controls::MagnifierNavigatorView* navigator() const { return navigator_; }
  Card card() const { return shownCard_; }
  // The card's own widget (QualityCardView, DisplaySwitcherView or WindowPickerView).
  QWidget* cardView() const;
  QWidget* scrim() const;
  QRectF pictureRect() const { return picture_; }
  // The window title this screen gives its window.
  std::string title() const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void applyTitle();
  void refresh();
  void relayout();
  void showCard(Card card);

  QPointer<PlimModel> model_;
  std::shared_ptr<PlimSession> session_;
  std::shared_ptr<PlimClock> clock_;
  QWidget* toolbarRow_;
  QLabel* subtitle_;
  controls::ControlBar* toolbar_;
  controls::MoreMenu* more_;
  SessionView* view_;
  controls::ControlBar* strip_;
  QLabel* stats_;
  controls::MagnifierNavigatorView* navigator_;
  controls::DisplayBadgeView* badge_;
  QLabel* notice_;
  QWidget* untyped_;
  QLabel* untypedText_;
  QPushButton* untypedDone_;
  QPointer<controls::Scrim> scrim_;
  QPointer<controls::CardFrame> cardFrame_;
  QPointer<QPropertyAnimation> cardSlide_;
  Card shownCard_ = Card::none;
  std::unique_ptr<controls::NoticeTimer> noticeTimer_;
  std::unique_ptr<controls::BadgeTimer> badgeTimer_;
  std::optional<controls::ControlsInput> seen_;
  int seenBadge_ = -1;
  QRectF picture_;
  QString previousTitle_;
  bool titled_ = false;
  bool refreshing_ = false;
};

}  // namespace vzclient
