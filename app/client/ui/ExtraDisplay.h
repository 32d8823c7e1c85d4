#pragma once
// One further host display in a window of its own: a second session to the
// same host, with its own link session, its own PlimSession whose hello names
// the display, and its own session view. The controller lives from the moment
// it starts connecting until it is closed; every ending runs once.
//
// Threads: main thread; the link's connect result hops there.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/client/model/PlimModel.h"
#include "app/client/model/ViewHooks.h"
#include "kit/input/Geometry.h"
#include "platform/DesktopWindows.h"

namespace vzclient {

class SessionView;

class ExtraDisplay : public QObject, public ExtraDisplayControl, public std::enable_shared_from_this<ExtraDisplay> {
  Q_OBJECT

 public:
  // The window manager's list of the client role's desktop (main thread; null: none).
  using WindowList = std::function<platform::DesktopWindows*()>;
  // `model`: the client's model, which its session view acts through; nothing happens once it is
  // gone. `windows`: where the window asks to keep its shape (none: nowhere).
  ExtraDisplay(std::uint32_t displayID, std::string name, PlimModel& model, WindowList windows = {});
  ~ExtraDisplay() override;

  std::uint32_t displayID() const override { return displayID_; }
  const std::string& name() const override { return name_; }
  std::shared_ptr<PlimSession> session() const override { return session_; }
  SessionViewControl* view() const override;
  bool isKeyWindow() const override;
  void open(const PlimHost& host, const std::string& hostName, std::shared_ptr<zuzoze::ClientLink> link,
            double aspect, bool stowed, int place) override;
  void close() override;
  void orderOut() override;
  void orderFront() override;
  void closeWindow() override;

  QWidget* window() const { return window_; }
  bool isClosed() const { return closed_; }

  // The window's content size for a display aspect on a screen's visible area (none: 720 x 820 limits).
  static zuzoze::Size contentSize(double aspect, std::optional<zuzoze::Size> visible);
  static double clampAspect(double aspect);
  // The size a window resized to `now` takes to keep the shape `shape`: the side the resize
  // changed more leads, the other follows; `now` itself when it has the shape already (within a
  // point), so the correction settles at once. `shown` is the window's size with its shape before,
  // `sized` the compositor's size it answered with `shown` (none at first): a compositor that
  // sizes the window from its own last size, or says that size again, keeps the answer.
  static zuzoze::Size keptShape(zuzoze::Size now, zuzoze::Size shown, zuzoze::Size sized, zuzoze::Size shape);

  // Shows the window around an open link session (the connect result calls it).
  void show(std::shared_ptr<zuzoze::LinkSession> link, const PlimHost& host, const std::string& hostName,
            double aspect, bool stowed, int place);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void finish(const std::string& text, bool lost);
  void windowWillClose();
  bool tearDown(bool closeWindow);
  void saveFrame();
  void keepShape();
  void startSession(bool anyway);

  const std::uint32_t displayID_;
  const std::string name_;
  QPointer<PlimModel> model_;
  const WindowList windows_;
  std::shared_ptr<PlimSession> session_;
  QPointer<QWidget> window_;
  QPointer<SessionView> view_;
  std::shared_ptr<bool> connecting_;  // the connect in flight; false once cancelled
  QMetaObject::Connection firstPicture_;
  std::string autosaveName_;
  zuzoze::Size aspect_;  // the window keeps this shape when the user resizes it
  // The window's size once it last settled with its shape, to see which side a resize led by, and
  // the size it last asked for itself, whose echo is not the compositor's.
  zuzoze::Size shown_;
  zuzoze::Size sized_;  // the compositor's size that `shown_` answered
  zuzoze::Size asked_;
  QPointer<QTimer> settle_;  // a resize is answered once the compositor's sizes stop
  QPointer<QTimer> settleFirst_;  // the session starts once the window's first size settles
  bool closed_ = false;
};

}  // namespace vzclient
