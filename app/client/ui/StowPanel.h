#pragma once
// What the stow controller puts on screen while a session is put away: a small
// frameless panel that stays on top and never takes the keyboard, a view in it
// that turns presses into a click, a close or a drag (a press that moves more
// than 3 points), a close button that acts on the first click, and the picture
// it shows: the latest host picture, the host's name, a status line while there
// is no session or the host does not answer, a passing hint, and a "Return" hint
// under the pointer.
//
// Threads: main thread.
#include <QImage>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "kit/input/Geometry.h"

namespace vzclient {

struct StowState {
  QImage picture;
  std::string name;
  std::optional<std::string> status;
  // A word for the user over the picture for a while; the status line goes first.
  std::optional<std::string> hint;
  bool hovering = false;
};

enum class DragPhase { began, moved, ended };

class StowView : public QWidget {
  Q_OBJECT
 public:
  explicit StowView(StowState& state, QWidget* parent = nullptr);

  std::function<void()> onClick;
  std::function<void()> onClose;
  // Phase, the pointer in bottom-up screen coordinates, the event's time in seconds.
  std::function<void(DragPhase, zuzoze::Point, double)> onDrag;
  QToolButton* closeButton() const { return close_; }

  // The press logic, on screen points (the events and the scripted drag feed it).
  void press(zuzoze::Point at);
  void drag(zuzoze::Point at, double time);
  void release(zuzoze::Point at, double time);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  StowState& state_;
  QToolButton* close_;
  std::optional<zuzoze::Point> downAt_;
  bool dragged_ = false;
};

// A tool window without a frame that stays on top and is never activated.
class StowPanel : public QWidget {
  Q_OBJECT
 public:
  explicit StowPanel(StowState& state);
  StowView* view() const { return view_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  StowView* view_;
};

}  // namespace vzclient
