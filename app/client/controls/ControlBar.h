#pragma once
// A thin widget over the control items: one icon button per button or toggle,
// dividers, spacers, the name block and the "Mic on" badge. It draws what the
// view model says and reports which action was used.
//
// Threads: main thread only.
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <vector>

#include "app/client/controls/SessionControls.h"

class QHBoxLayout;

namespace vzclient::controls {

// The bundled icon named after the symbol, drawn in `colour`.
QIcon controlIcon(const std::string& symbol, const QColor& colour, int size = 18);

class ControlBar : public QWidget {
  Q_OBJECT

 public:
  enum class Style { strip, toolbar };
  explicit ControlBar(Style style, QWidget* parent = nullptr);
  // Draws the items again when they differ from the ones drawn.
  void setItems(const std::vector<ControlItem>& items);
  // The menu that the "More" item opens.
  void setMoreMenu(QMenu* menu) { more_ = menu; }

 signals:
  void triggered(vzclient::controls::Action action);

 private:
  Style style_;
  QHBoxLayout* row_;
  std::vector<ControlItem> items_;
  bool drawn_ = false;
  QPointer<QMenu> more_;
};

}  // namespace vzclient::controls
