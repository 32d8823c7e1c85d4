#pragma once
// One running copy per user, or per state folder given with --state: a later launch (a pairing
// link opened from a browser, the application menu) hands what it asks to the copy that runs,
// which opens its client window with it, and ends. Two copies would share one device identity:
// two hosts registering the same room, two clients answering as one device.
//
// The folder's lock (instance.lock, flock) says which copy runs: taken before anything else and
// held for the life of the process, so that of two launches at once only one runs. The running
// copy answers on instance.socket; a launching side sends nothing before it knows that the
// folder, the socket and the process listening on it are this user's.
#include <QObject>
#include <QPointer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/Handles.h"
#include <vector>

namespace vzapp {

class InstanceGate : public QObject {
 public:
  // The folder of the copy these arguments would make: the --state folder, else the user's
  // settings folder ($XDG_CONFIG_HOME/vuzorud). Empty when there is none.
  static std::filesystem::path folderFor(const std::vector<std::string>& arguments);

  explicit InstanceGate(std::filesystem::path folder);
  ~InstanceGate() override;

  enum class Claim {
    first,    // this process holds the lock: it is the running copy
    running,  // another copy holds it
    notOurs,  // the folder is another user's, or others may change it (`error` says why)
    failed,   // no lock can be had here (`error` says why)
  };
  // Makes the folder (owner-only) when missing and tries the lock without waiting.
  Claim claim();

  enum class Outcome {
    taken,     // the running copy took the launch
    notYet,    // nobody answers yet (a copy starting, or one that has just ended): try again
    refused,   // the running copy answered, and not "taken"
    notOurs,   // the folder, the socket or its listener is another user's: nothing was sent
    failed,    // the socket could not be reached or written
  };
  // Sends `message` (what the later launch asks, see LaunchHandOff.h) to the running copy.
  Outcome handOver(const std::vector<std::string>& message) const;

  // Once claimed: opens the socket and answers later launches on a thread of its own. False,
  // with `error` set, when the socket cannot be made; the copy then runs without the gate.
  bool listen();
  // Where each later launch's message goes, on the thread of this object; those that came
  // before it is set are delivered at once.
  void setOnLaunch(std::function<void(std::vector<std::string>)> onLaunch);

  // Whether a message is one a later launch may send; others are answered "refused".
  std::function<bool(const std::vector<std::string>&)> accepts = [](const auto&) { return true; };

  const std::string& error() const { return error_; }
  std::filesystem::path socketPath() const { return folder_ / "instance.socket"; }

 private:
  void serve();
  void answer(int connection);
  void deliver();

  std::filesystem::path folder_;
  std::string error_;
  base::UniqueFd lock_;
  base::UniqueFd listener_;
  base::UniqueFd wake_;  // an eventfd that ends the thread
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> pending_;
  std::function<void(std::vector<std::string>)> onLaunch_;
  // The gate's thread hands deliveries to the application's thread through copies of this, which
  // go null once the gate is gone.
  QPointer<InstanceGate> self_{this};
};

// Why `folder` is no folder this user alone may change (missing, a link, another user's, writable
// by others); nothing when it is.
std::optional<std::string> notOwnFolder(const std::filesystem::path& folder);

}  // namespace vzapp
