#pragma once
// Turns a saved host into the model's running session and keeps the client window's screen in
// step: connecting, waking a host that does not answer, reconnecting after a connection lost to a
// time-out, ending a session for any other reason, and cancelling. One attempt runs at a time.
//
// Threads: main thread only; link results hop to it before they act.
// Ownership: the client model's, which it reaches only through ModelConnecting::Owner.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/client/model/ModelScreen.h"
#include "app/client/store/PlimStore.h"
#include "kit/link/Async.h"
#include "kit/link/ReconnectPolicy.h"
#include "kit/link/WakePlan.h"

namespace zuzoze {
class ClientLink;
class LinkSession;
}  // namespace zuzoze

namespace vzclient {

class ModelCards;
class ModelExtras;
class PlimSession;

class ModelConnecting {
 public:
  static const zuzoze::ReconnectPolicy reconnectPolicy;  // 0.5, 1, 2, 4, 8 s

  // What connecting reads and changes of the model that owns it.
  class Owner {
   public:
    virtual const std::shared_ptr<PlimSession>& session() const = 0;
    // None drops the current session (it is not closed here).
    virtual void setSession(std::shared_ptr<PlimSession> session) = 0;
    // A session for a host over an open link session, made as the model makes every main one.
    virtual std::shared_ptr<PlimSession> makeSession(const PlimHost& host,
                                                     std::shared_ptr<zuzoze::LinkSession> link) = 0;
    virtual void setScreen(ModelScreen screen) = 0;
    virtual void setMessage(std::optional<std::string> message) = 0;
    virtual const std::shared_ptr<zuzoze::ClientLink>& link() const = 0;
    virtual PlimStore& store() = 0;
    virtual const std::vector<PlimHost>& hosts() const = 0;
    // The saved hosts from the store again, and the shortcuts that list them.
    virtual void refreshHosts() = 0;
    virtual bool stowed() const = 0;
    virtual void resume() = 0;
    // Tells the main session view to leave its session.
    virtual void leaveView() = 0;
    // The parts beside it: the extra displays follow the main session, a card goes with it.
    virtual ModelExtras& extras() = 0;
    virtual ModelCards& cards() = 0;
    // The model's views look again.
    virtual void announce() = 0;
    // Runs `work` after `seconds` on the model's clock, unless the model is gone by then.
    virtual void later(double seconds, std::function<void()> work) = 0;
    // The application is quitting: nothing reconnects.
    virtual bool quitting() const = 0;
    virtual std::vector<zuzoze::IPv4Interface> interfaces() const = 0;
    virtual const zuzoze::WakePlan::Senders& wakeSenders() const = 0;

   protected:
    ~Owner() = default;
  };

  explicit ModelConnecting(Owner& owner) : owner_(owner) {}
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
  void endSession(const std::string& message, const std::optional<std::string>& hostBye = std::nullopt);
  std::optional<zuzoze::WakePlan> wakePlan(const PlimHost& host) const;
  template <class T, class F>
  void whenDone(zuzoze::Async<T> async, F onMain);

  Owner& owner_;
  std::shared_ptr<Task> task_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vzclient
