#pragma once
// What the client model needs of the windows around it: the session view, the
// extra-display windows and the stow controller. The model is QtCore only; the
// widgets of app/client/ui implement these, and a client without windows
// leaves them absent.
//
// Threads: main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/client/store/PlimStore.h"
#include "kit/input/PlimCommand.h"

namespace zuzoze {
class ClientLink;
}

namespace vzclient {

class PlimModel;
class PlimSession;

class SessionViewControl {
 public:
  virtual ~SessionViewControl() = default;
  // Detaches the view once: full screen left, input released, grabs and observers gone.
  virtual void leave() = 0;
  // The view's own commands: toggleFullscreen, toggleMouseCapture, toggleSystemKeys.
  virtual void perform(zuzoze::PlimCommand command) = 0;
  virtual void setCaptured(bool on, bool forGame) = 0;
  virtual bool captured() const = 0;
};

class ExtraDisplayControl {
 public:
  virtual ~ExtraDisplayControl() = default;
  virtual std::uint32_t displayID() const = 0;
  virtual const std::string& name() const = 0;
  virtual std::shared_ptr<PlimSession> session() const = 0;
  virtual SessionViewControl* view() const = 0;
  // True while its window is the active window.
  virtual bool isKeyWindow() const = 0;
  // Connects its own session to the host and shows the window (hidden while stowed).
  virtual void open(const PlimHost& host, const std::string& hostName, std::shared_ptr<zuzoze::ClientLink> link,
                    double aspect, bool stowed, int place) = 0;
  // Closes once, without calling onClosed.
  virtual void close() = 0;
  virtual void orderOut() = 0;
  virtual void orderFront() = 0;
  // Closes its window as the user's close button would (scripted tests).
  virtual void closeWindow() = 0;
  // Called once when it ends by itself: the display, the end text, whether it was lost to a time-out.
  std::function<void(ExtraDisplayControl&, std::optional<std::string>, bool)> onClosed;
};

class StowControl {
 public:
  virtual ~StowControl() = default;
  virtual bool hasWindow() const = 0;
  virtual bool isStowed() const = 0;
  virtual void stow(PlimModel& model) = 0;
  virtual void unstow(bool showWindow) = 0;
  // Scripted test actions: a click on the panel's close button (the window's close when not
  // put away), a click on the panel, a drag of the panel by dx, dy over some seconds.
  virtual void testClose() = 0;
  virtual void testResume() = 0;
  virtual void testDrag(double dx, double dy, double seconds) = 0;
};

}  // namespace vzclient
