#pragma once
// The view of one running session: the host's picture letter-boxed and zoomed
// in black, the host's cursor drawn over it, the local pointer hidden over the
// picture, the view's pixel size reported as the session's viewport, and the
// window's keys, pointer, buttons, wheel, pinch and trackpad swipes turned into
// session calls, control messages and datagrams, all through the chain of
// filters of ViewInput.h (the cards' keys, the activating click, the edge push
// between host displays, the game capture, the pinch that magnifies). It also owns
// mouse capture (pointer grab, warp to the centre, relative motion) and the
// keyboard grab that sends system shortcuts to the host.
//
// One main view lives in the client window; each extra-display window has its
// own (isExtra). Threads: main thread only.
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/client/model/PlimModel.h"
#include "app/client/model/ViewHooks.h"
#include "app/client/session/PlimSession.h"
#include "app/client/ui/PictureView.h"
#include "app/client/ui/SystemKeys.h"

class QNativeGestureEvent;

namespace vzclient {

class PointerCapture;
class ViewGestures;

class SessionView : public QWidget, public SessionViewControl {
  Q_OBJECT

 public:
  SessionView(std::shared_ptr<PlimSession> session, PlimModel* model, bool isExtra, QWidget* parent = nullptr);
  ~SessionView() override;

  const std::shared_ptr<PlimSession>& session() const { return session_; }
  bool isExtra() const { return isExtra_; }

  // SessionViewControl
  void leave() override;
  void perform(zuzoze::PlimCommand command) override;
  void setCaptured(bool on, bool forGame) override;
  bool captured() const override;

  zuzoze::Rect videoRect() const;
  // Places the picture and the cursor again (after any change of the session).
  void placePicture();
  void updateCursor();
  // A key as the keyboard gave it (the scripted presses and the tests use it too).
  void physicalKey(int usage, bool down);
  // Ends the trackpad gesture in progress.
  void endSwipe();
  PictureSurface& surface() { return *surface_; }
  bool hasLeft() const { return left_; }
  bool inFullScreen() const { return inFullScreen_; }
  SystemKeys& systemKeys() { return systemKeys_; }
  // The dimmed picture with its "Connection problem" mark, shown while the host does not answer.
  QWidget* problemMark() const { return problemMark_; }
  void updateSystemKeys(bool announce);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;

 private:
  void sessionChanged();
  void cardsMayHaveChanged();
  void cardsChanged(bool shown);
  void menuChanged(bool open);
  void attachToWindow();
  void windowActivation(bool active);
  void fullScreenChanged(bool on);
  void layoutView();
  void handleKey(QKeyEvent* event);
  void moved(QMouseEvent* event);
  void pressed(zuzoze::MouseButton button, bool down, QMouseEvent* event);
  void makeInputChain();
  void runCommand(zuzoze::PlimCommand command);
  void displayChanged();
  bool windowIsKey() const;
  void updateLocalCursor();
  void runScriptedActions();

  std::shared_ptr<PlimSession> session_;
  QPointer<PlimModel> model_;
  QPointer<ModelCards> cards_;  // the main view's: the cards take their keys before the host
  const bool isExtra_;
  std::unique_ptr<PictureSurface> surface_;
  std::unique_ptr<PointerCapture> capture_;
  // The view's input on its way to the session (ViewInput.h).
  struct InputChain;
  std::unique_ptr<InputChain> input_;
  std::unique_ptr<ViewGestures> gestures_;  // pinches and trackpad swipes, into the chain
  QWidget* problemMark_ = nullptr;  // over the picture while the host does not answer
  bool attached_ = false;
  bool switcherShown_ = false;
  bool menuOpen_ = false;
  int menusShown_ = 0;
  bool mouseInside_ = false;
  std::optional<zuzoze::Point> lastMouse_;
  bool left_ = false;
  bool inFullScreen_ = false;
  SystemKeys systemKeys_;

  // What the last change of the session held, to see what changed.
  std::optional<SessionPicture::HostCursor> seenHostCursor_;
  std::optional<std::uint32_t> seenDisplay_;
  std::pair<double, double> seenVideoSize_{-1, -1};
};

}  // namespace vzclient
