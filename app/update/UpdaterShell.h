#pragma once
// What the updater needs of the running application. The application shell implements
// it over the host controller, the client window and the stow controller; tests give a
// fake. Every call comes on the main thread.
#include <optional>
#include <string>

namespace vzupdate {

// The facts of the idle test, each from its owner.
struct IdleFacts {
  bool hostSession = false;      // the host controller has a main streaming session
  int linkSessionCount = 0;      // open sessions the host link reports
  bool pairRequests = false;     // a pairing request waits for the owner's answer
  bool pairingWindow = false;    // a pairing window is open
  bool clientWindowOpen = false;
  bool sessionStowed = false;    // a client session is put away in the stow panel
};

class UpdaterShell {
 public:
  virtual ~UpdaterShell() = default;

  // The host controller's current rendezvous service address.
  virtual std::string serviceURL() const = 0;
  // The host's built-in service address; a host left on it reads the default feed.
  virtual std::string defaultServiceURL() const = 0;
  // The text stored under "updateChannel" in the user's settings, if any.
  virtual std::optional<std::string> channelSetting() const = 0;
  virtual IdleFacts idleFacts() const = 0;
  // One line of the host log.
  virtual void log(const std::string& line) = 0;
  // Quits through the host controller: sessions end politely and the process ends soon.
  virtual void quit() = 0;
};

}  // namespace vzupdate
