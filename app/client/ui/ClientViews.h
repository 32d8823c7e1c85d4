#pragma once
// The client window's own screens: the start view (saved hosts with Connect and
// Forget, the pairing-link field, the model's message, the version line), the
// waiting view (pairing, connecting, waking, reconnecting) and the session
// screen around the session view. Labels that show names or messages are plain
// text. They hold no state beyond the link field's draft.
//
// Threads: main thread.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/client/model/PlimModel.h"
#include "app/client/ui/SessionScreen.h"

namespace vzclient {

class SessionView;

class StartView : public QWidget {
  Q_OBJECT
 public:
  StartView(PlimModel& model, std::string versionLine, QWidget* parent = nullptr);
  // " (PC)" for a Windows host, " (Mac)" for a macOS one, else nothing.
  static std::string kind(const PlimHost& host);
  // The messages' orange, darkened on a light ground and lightened on a dark one until it reads
  // (a contrast of at least 4.5 to 1).
  static QColor messageColour(const QColor& background);
  QLineEdit* linkField() const { return link_; }
  QPushButton* pairButton() const { return pair_; }
  QLabel* messageLabel() const { return message_; }
  QWidget* hostList() const { return hostList_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void askToForget(const PlimHost& host, const std::string& name);

  PlimModel& model_;
  QWidget* hostList_ = nullptr;
  QLineEdit* link_ = nullptr;
  QPushButton* pair_ = nullptr;
  QLabel* message_ = nullptr;
  std::vector<std::string> shownHosts_;
  QPointer<QMessageBox> forgetQuestion_;
};

class WaitingView : public QWidget {
  Q_OBJECT
 public:
  WaitingView(PlimModel& model, const std::string& title, std::optional<std::string> code, QWidget* parent = nullptr);
  // A six-character code as two groups of three; any other length unchanged.
  static std::string formatCode(const std::string& code);
};

// The content of the client window: the screen the model names. It runs the
// model's launch when its window first shows and ends the window's session on
// a real close of the window (a hide, as stowing does, is no close).
class ClientWindowContent : public QWidget {
  Q_OBJECT
 public:
  // `startScreen` wraps the start view (the host's panel beside it; none: the start view alone);
  // `versionLine` is the line under the start view.
  explicit ClientWindowContent(PlimModel& model, QWidget* parent = nullptr,
                               std::function<QWidget*(QWidget* start, QWidget* parent)> startScreen = {},
                               std::string versionLine = {});

  std::function<QWidget*(QWidget* start, QWidget* parent)> startScreen;
  std::string versionLine;

  PlimModel& model() { return model_; }
  QWidget* current() const { return current_; }
  // Shows the model's screen again (after startScreen changed).
  void rebuild();

 signals:
  void opened();
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent*) override;

 private:
  void modelChanged();

  PlimModel& model_;
  QPointer<QWidget> current_;
  PlimModel::Screen shownScreen_;
  PlimSession* shownSession_ = nullptr;
  bool built_ = false;
  QPointer<QWidget> window_;
  bool isOpen_ = false;
};

// The client window's content with its "Session" menu, for the shell's client window: its start
// screen wraps the start view (`startScreen`, none: the start view alone), over `versionLine`.
QWidget* makeClientWindowContent(PlimModel& model,
                                 std::function<QWidget*(QWidget* start, QWidget* parent)> startScreen = {},
                                 std::string versionLine = {});
// Takes a put-away session up again; false when none is put away.
bool resumeStowed(PlimModel& model);
// Connects to the saved host with this id; nothing when none has it.
void connectTo(PlimModel& model, const std::string& id);

}  // namespace vzclient
