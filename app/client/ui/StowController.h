#pragma once
// Puts a running session away: the client window is hidden (never closed: only
// a real close ends the session) and a small always-on-top panel in a screen
// corner shows a slowly refreshed picture of the host's display instead. A
// click on the panel brings the window back, its close button ends the
// session, and a drag throws it into another corner. It also guards the
// client window's close: closing it while a session runs stows the session.
//
// Geometry is worked out bottom-up (ScreenSpace.h) and flipped at Qt's edge.
// Threads: main thread.
#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/client/model/PlimModel.h"
#include "app/client/model/ViewHooks.h"
#include "app/client/ui/StowPanel.h"
#include "app/client/ui/StowScript.h"
#include "kit/input/CornerSnap.h"
#include "platform/WaylandLayerPanel.h"

namespace vzclient {

class StowController : public QObject, public StowControl {
  Q_OBJECT

 public:
  static StowController& shared();

  // StowControl
  bool hasWindow() const override { return !window_.isNull(); }
  bool isStowed() const override { return stowed_; }
  void stow(PlimModel& model) override;
  void unstow(bool showWindow) override;

  // Remembers the client window and guards its close; the main session view calls it.
  void attach(QWidget* window, PlimModel* model);
  QWidget* window() const { return window_; }
  StowPanel* panel() const { return panel_; }
  StowState& state() { return state_; }
  bool windowHidden() const { return windowHidden_; }
  // Whether the panel can choose its place on the screen: a Wayland compositor places every
  // window itself and tells no client where, so there the panel only takes its size, unless the
  // compositor offers its layer shell, where the panel is a layer surface of its own.
  void setPlacesPanel(bool on) { placesPanel_ = on; }
  // The panel as a layer surface (null: as a window); the panel widget then only draws it.
  void setLayerPanel(std::unique_ptr<platform::WaylandLayerPanel> layer);
  platform::WaylandLayerPanel* layerPanel() const { return layer_.get(); }

  // Scripted test actions.
  void testClose() override { script_.close(); }
  void testResume() override { script_.resume(); }
  void testDrag(double dx, double dy, double seconds) override { script_.drag(dx, dy, seconds); }
  void snapshot(const std::string& path) { script_.snapshot(path); }

  // What the first close that puts a session away says in the panel, for hintSeconds.
  static constexpr const char* closeStowsHint =
      "Still connected: closing the window put the session here. Click to return; × disconnects.";
  static constexpr int hintSeconds = 10;
  static constexpr const char* closeToldKey = "closePutsAwayTold";

  // The panel's status line without a session.
  static std::string status(const PlimModel::Screen& screen, const std::optional<std::string>& message);
  zuzoze::Rect startFrame(zuzoze::Size size) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  StowController();
  void hideWindowIfStowed();
  void makePanel();
  void followModel();
  void followSession(const std::shared_ptr<PlimSession>& session);
  // The panel's status line: the model's screen without a session, the connection problem
  // while the host does not answer, else none (the host's display).
  void showStatus();
  void tellCloseStowsOnce();
  void show(const QImage& picture);
  void resizeFor(const QImage& picture);
  void drag(DragPhase phase, zuzoze::Point pointer, double time);
  void setPanelFrame(const zuzoze::Rect& frame);
  // Redraws the panel; a layer surface gets the view drawn anew.
  void repaintPanel();
  void placeLayer();
  void layerPointer(const platform::WaylandLayerPanel::PointerEvent& event);
  void saveFrame();
  zuzoze::Rect panelFrame() const;
  bool stateFolder() const;

  bool stowed_ = false;
  QPointer<QWidget> window_;
  QPointer<PlimModel> model_;
  StowPanel* panel_ = nullptr;
  StowState state_;
  std::vector<QMetaObject::Connection> subscriptions_;
  QMetaObject::Connection sessionSubscription_;
  std::weak_ptr<PlimSession> followed_;
  bool placesPanel_ = true;
  std::unique_ptr<platform::WaylandLayerPanel> layer_;
  QPoint layerOrigin_;  // where the layer surface was put, Qt's global coordinates
  bool closePressed_ = false;
  bool windowHidden_ = false;
  bool windowClosing_ = false;
  bool closingItself_ = false;
  bool wasFullScreen_ = false;
  double aspect_ = 1.6;
  bool dragging_ = false;
  std::pair<zuzoze::Point, zuzoze::Point> dragStart_;
  std::vector<zuzoze::CornerSnap::TrailSample> dragTrail_;
  QElapsedTimer since_;
  int pictures_ = 0;
  qint64 shownKey_ = 0;
  StowScript script_{{[this] { return window(); }, [this] { return panel(); }, [this] { return isStowed(); },
                      [this]() -> const StowState& { return state_; }}};
};

}  // namespace vzclient
