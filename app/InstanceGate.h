#pragma once
// One running copy per user, or per state folder given with --state: a later launch (a pairing
// link opened from a browser, the application menu) hands its arguments to the copy that runs,
// which opens its client window with them, and ends. Two copies would share one device
// identity: two hosts registering the same room, two clients answering as one device.
#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vzapp {

class InstanceGate : public QObject {
 public:
  // The socket of the copy these arguments would make: in the --state folder, else in the
  // user's settings folder ($XDG_CONFIG_HOME/vuzorud).
  static std::string socketPath(const std::vector<std::string>& arguments);

  explicit InstanceGate(std::string path);
  ~InstanceGate() override;

  // True when a running copy took `arguments` (element 0, the program path, is not sent):
  // this launch has nothing more to do.
  bool handOver(const std::vector<std::string>& arguments) const;

  // Becomes the running copy: each later launch's arguments (without the program path) go to
  // `onLaunch` on this thread. False, with the reason logged, when the socket cannot be made;
  // the program then runs as before, without the gate.
  bool listen(std::function<void(std::vector<std::string>)> onLaunch);

 private:
  void accept();

  std::string path_;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void(std::vector<std::string>)> onLaunch_;
};

}  // namespace vzapp
