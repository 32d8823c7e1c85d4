#pragma once
// The host's status views: the status window's content with every section in its order, the
// window itself (fixed 520 x 720, scrolling), the short hosting panel beside the client's start
// view, and the start view with that panel side by side (860 px and wider) or stacked.
#include <QScrollArea>
#include <QWidget>
#include <string>

#include "app/host/HostController.h"
#include "app/host/ui/HostUpdates.h"

class QBoxLayout;
class QLabel;

namespace vzhost {

class StatusContent final : public QWidget {
  Q_OBJECT
 public:
  StatusContent(HostController& controller, HostUpdates& updates, QWidget* parent = nullptr);

 private:
  void refresh();
  HostController& controller_;
  HostUpdates& updates_;
  QWidget *update_, *updateDivider_, *requests_, *requestsDivider_;
  QLabel* version_;
};

class StatusView final : public QScrollArea {
  Q_OBJECT
 public:
  StatusView(HostController& controller, HostUpdates& updates, QWidget* parent = nullptr);
};

class HostingPanel final : public QWidget {
  Q_OBJECT
 public:
  HostingPanel(HostController& controller, HostUpdates& updates, std::function<void()> openStatusWindow,
               QWidget* parent = nullptr);
  // The state word of the panel's first line: "Stopped", "In use", "Ready" or "Not reachable".
  static std::string stateWord(const HostController& controller);
  // This computer's name, or "computer" when the system gives none.
  static const std::string& computerName();

 private:
  void refresh();
  HostController& controller_;
  HostUpdates& updates_;
  QWidget *stateLine_, *update_, *requests_, *permissions_;
  std::string shownWord_;
};

class StartWithHostingPanel final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int sideBySideWidth = 860;
  // `start` is the client's start view (taken over).
  StartWithHostingPanel(QWidget* start, HostController& controller, HostUpdates& updates,
                        std::function<void()> openStatusWindow, QWidget* parent = nullptr);
  bool sideBySide() const { return sideBySide_; }
  QWidget* panelArea() const { return panelArea_; }
  QWidget* startArea() const { return startArea_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arrange(bool sideBySide);
  QScrollArea *startArea_, *panelArea_;
  QWidget* divider_;
  QBoxLayout* layout_ = nullptr;
  bool sideBySide_ = false;
  bool arranged_ = false;
};

// A PNG of the status content at two pixels per point on white, light colours; false when
// nothing could be written.
bool renderStatusSnapshot(HostController& controller, HostUpdates& updates, const std::string& path);
QWidget* divider(bool vertical = false);

}  // namespace vzhost
