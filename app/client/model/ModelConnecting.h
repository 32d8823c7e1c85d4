#pragma once
// Turns a saved host into the model's running session and keeps the client window's screen in
// step: connecting, waking a host that does not answer, reconnecting after a connection lost to a
// time-out, ending a session for any other reason, and cancelling. One attempt runs at a time.
//
// Threads: main thread only; link results hop to it before they act.
// Ownership: the client model's. It sets the model's screen, message and session through the
// model's owner interface (ModelOwner.h).
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/client/store/PlimStore.h"
#include "kit/link/Async.h"
#include "kit/link/ReconnectPolicy.h"
#include "kit/link/WakePlan.h"

namespace vzclient {

class ModelOwner;
class PlimModel;
class PlimSession;

class ModelConnecting {
 public:
  static const zuzoze::ReconnectPolicy reconnectPolicy;  // 0.5, 1, 2, 4, 8 s

  // `owner`: what it may change of the model.
  ModelConnecting(PlimModel& model, ModelOwner& owner);
  ~ModelConnecting();

  // Ends the session of another host first; the same host's put-away session is taken up again.
  void connect(const PlimHost& host);
  // Stops the attempt under way and shows the start screen.
  void cancel();
  // The pairing or connecting under way, if any, comes to nothing: its result is dropped.
  void stop();
  // Waits for the host to approve a pairing link, then connects to the newly saved host.
  void pair(const std::string& link);

 private:
  struct Task {
    bool cancelled = false;
  };
  using Done = std::function<void(std::exception_ptr)>;

  std::shared_ptr<Task> begin();
  void open(const PlimHost& host, std::shared_ptr<Task> task);
  void start(const PlimHost& host, std::shared_ptr<Task> task, Done done);
  void fail(std::exception_ptr error, const std::shared_ptr<Task>& task);
  void wake(const PlimHost& host, std::exception_ptr error, std::shared_ptr<Task> task);
  void wakeAttempt(const PlimHost& host, std::shared_ptr<Task> task, int attempt, bool told, std::string lastError);
  void reconnect(const PlimHost& host);
  void reconnectAttempt(const PlimHost& host, std::shared_ptr<Task> task, int attempt);
  void ended(const std::weak_ptr<PlimSession>& session, const PlimHost& host, const std::string& message,
             const std::string& reason);
  void endSession(const std::string& message);
  std::optional<zuzoze::WakePlan> wakePlan(const PlimHost& host) const;
  template <class T, class F>
  void whenDone(zuzoze::Async<T> async, F onMain);

  PlimModel& model_;
  ModelOwner& owner_;
  std::shared_ptr<Task> task_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vzclient
