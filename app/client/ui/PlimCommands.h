#pragma once
// The "Session" menu of the client window: view commands for the session view
// of the active window (an extra display's, else the main one), display and
// zoom steps, the picture and input switches, keys for Windows hosts, extra
// displays, the cards, stowing and disconnecting. Enabled states, the switches'
// ticks and the virtual-display title are read from the model each time the
// menu opens and after each command.
//
// Threads: main thread.
#include <QMenu>
#include <QPointer>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/client/model/PlimModel.h"

namespace vzclient {

class PlimCommands : public QMenu {
  Q_OBJECT
 public:
  explicit PlimCommands(PlimModel& model, QWidget* parent = nullptr);
  // Reads the enabled states and titles from the model (the menu does it as it opens).
  void refresh();
  QAction* action(const QString& title) const;

 private:
  QPointer<PlimModel> model_;
  QAction* virtualDisplay_ = nullptr;
  QAction* windows_ = nullptr;
  // Offered only to the host they are true for, as in the "More" menu.
  QAction* windowsKey_ = nullptr;
  QMenu* macKeys_ = nullptr;
  QAction *fullScreen_ = nullptr, *captureMouse_ = nullptr, *pinch_ = nullptr, *swipes_ = nullptr;
  QAction *dataSaver_ = nullptr, *hdr_ = nullptr, *fullColour_ = nullptr, *stats_ = nullptr;
  std::vector<std::pair<QAction*, std::int64_t>> rates_;
  std::vector<std::pair<QAction*, zuzoze::KeyMapping>> mappings_;
};

}  // namespace vzclient
