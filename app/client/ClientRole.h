#pragma once
// The client role of the one program: whether a launch asks for it, and the
// client model wired to this computer (the development link in development
// builds, the keychain or a state folder, the clipboard, sound and controllers).
//
// Threads: main thread; needs a running QCoreApplication (or QApplication).
#include <memory>
#include <string>
#include <vector>

#include "app/client/PlimModel.h"

namespace vzclient {

class ClientRole {
 public:
  // The launch rule of the client window: a client option names a link, a host or
  // the last host, or no plain argument was given; never when VUZORUD_RELAUNCH is "quiet".
  static bool wanted(const std::vector<std::string>& arguments);

  // Makes the model and runs its launch actions; `quit` ends the application.
  ClientRole(const std::vector<std::string>& arguments, std::function<void()> quit);
  PlimModel& model() { return *model_; }

 private:
  std::unique_ptr<PlimModel> model_;
};

// The program's one call: starts the client role when the launch asks for it.
std::unique_ptr<ClientRole> launchClientRole(const std::vector<std::string>& arguments, std::function<void()> quit);

}  // namespace vzclient
