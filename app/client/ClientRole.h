#pragma once
// The client role of the one program: whether a launch asks for it, and the
// client model wired to this computer (the development link in development
// builds, the keychain or a state folder, the clipboard, sound and controllers). It makes its
// one desktop object at launch for what it asks of the desktop: its clipboard, its windows.
//
// Threads: main thread; needs a running QCoreApplication (or QApplication).
#include <memory>
#include <string>
#include <vector>

#include "app/client/model/PlimModel.h"
#include "platform/DesktopEnvironment.h"

namespace vzclient {

class ClientRole {
 public:
  // The launch rule of the client window: a client option names a link, a host or
  // the last host, or no plain argument was given; never when VUZORUD_RELAUNCH is "quiet".
  static bool wanted(const std::vector<std::string>& arguments);

  // Makes the model; `quit` ends the application. Its launch actions run with the model's
  // launch(): at once for a launch that asks for the client, else when its window first shows.
  ClientRole(const std::vector<std::string>& arguments, std::function<void()> quit);
  PlimModel& model() { return *model_; }

 private:
  const std::shared_ptr<platform::DesktopEnvironment> desktop_;
  std::unique_ptr<PlimModel> model_;
};

// The process's one client role: made at launch when the launch asks for it, otherwise on first
// use (the client window's content, the tray's host shortcuts), so that the tray reaches the
// client after any launch, a login launch too.
class ClientRoleSlot {
 public:
  ClientRoleSlot(std::vector<std::string> arguments, std::function<void()> quit);
  // Makes the role and runs its launch actions when the launch asks for it (never at login).
  void launch(bool loginLaunch);
  // The role, made now when there is none yet.
  ClientRole& get();
  ClientRole* existing() const { return role_.get(); }
  void reset() { role_.reset(); }

 private:
  std::vector<std::string> arguments_;
  std::function<void()> quit_;
  std::unique_ptr<ClientRole> role_;
};

}  // namespace vzclient
