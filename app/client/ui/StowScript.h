#pragma once
// The scripted test actions on a put-away session: they act on the panel as a user would
// (a click, a drag, the close button) and write pictures of it, through the controller's
// face: the parts a user sees, which the controller lends it.
//
// Threads: main thread.
#include <QObject>
#include <QWidget>
#include <functional>
#include <string>

#include "app/client/ui/StowPanel.h"

namespace vzclient {

class StowScript : public QObject {
  Q_OBJECT

 public:
  // What the script may look at: the window, the panel, and whether the session is put away.
  struct Face {
    std::function<QWidget*()> window;
    std::function<StowPanel*()> panel;
    std::function<bool()> stowed;
    std::function<const StowState&()> state;
  };
  explicit StowScript(Face face) : face_(std::move(face)) {}

  void close();
  void resume();
  void drag(double dx, double dy, double seconds);
  void snapshot(const std::string& path);

 private:
  Face face_;
};

}  // namespace vzclient
