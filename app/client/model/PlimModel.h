#pragma once
// The client role's model: which screen the client window shows, the start
// view's message, the saved hosts and the current session. It pairs from a
// pasted link, connects to saved hosts (waking them when they sleep), reconnects
// after a lost connection and ends sessions; views observe it through changed().
//
// Threads: a QObject of the main thread; link results hop there before they act.
#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/client/common/PlimClock.h"
#include "app/client/common/PlimOptions.h"
#include "app/client/model/ViewHooks.h"
#include "app/client/session/PlimSession.h"
#include "app/client/store/PlimStore.h"
#include "kit/input/PlimCommand.h"
#include "kit/link/ClientLink.h"
#include "kit/link/ReconnectPolicy.h"
#include "kit/link/WakePlan.h"

namespace vzclient {

class PlimModel : public QObject {
  Q_OBJECT

 public:
  struct Screen {
    enum class Kind { pairing, connecting, waiting, start, session };
    Kind kind = Kind::start;
    std::string value;  // the code, the host's name or the waiting text
    bool operator==(const Screen&) const = default;
    std::string description() const;
  };

  // What the model uses of its surroundings.
  struct Services {
    std::shared_ptr<zuzoze::ClientLink> link;
    std::unique_ptr<PlimStore> store;
    PlimServices session;  // handed to each session (the store pointer is filled in)
    zuzoze::WakePlan::Senders wake = zuzoze::WakePlan::realSenders();
    std::function<std::vector<zuzoze::IPv4Interface>()> interfaces;
    std::function<void()> quit;  // ends the application
  };

  static const zuzoze::ReconnectPolicy reconnectPolicy;  // 0.5, 1, 2, 4, 8 s

  PlimModel(PlimOptions options, Services services);
  ~PlimModel() override;

  const Screen& screen() const { return screen_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::vector<PlimHost>& hosts() const { return hosts_; }
  const std::shared_ptr<PlimSession>& session() const { return session_; }
  bool showStats() const { return showStats_; }
  bool showDisplays() const { return showDisplays_; }
  bool showWindows() const { return showWindows_; }
  bool showQuality() const { return showQuality_; }
  bool stowed() const { return stowed_; }
  bool isFullScreen() const { return isFullScreen_; }
  void setFullScreen(bool on);
  const std::shared_ptr<zuzoze::ClientLink>& link() const { return services_.link; }
  // What each session is made with (extra-display sessions too).
  const PlimServices& sessionServices() const { return services_.session; }
  PlimStore& store() { return *services_.store; }
  const PlimOptions& options() const { return options_; }
  zuzoze::Viewport viewport = {2560, 1600, 2.0, "window"};

  void launch();
  // What a launch asks of the client: pair with a link, else connect to the saved host of that
  // name, else to the most recent one. A later launch's request comes here too.
  void takeLaunch(const std::optional<std::string>& link, const std::optional<std::string>& host, bool connectLast);
  void pair(const std::string& text);
  static std::optional<std::string> cleanLink(const std::string& text);
  void perform(zuzoze::PlimCommand command);
  void connect(const PlimHost& host);
  void cancel();
  void forget(const PlimHost& host);
  void windowClosed();
  // The start view's message goes (the client window stayed closed for a second).
  void clearMessage() { setMessage(std::nullopt); }
  void setShowDisplays(bool on);
  void setShowWindows(bool on);
  void setShowQuality(bool on);
  void setShowStats(bool on);

  // --- the windows around the model (absent without a screen) ---
  // The main window's session view; the view sets and clears it.
  SessionViewControl* sessionView = nullptr;
  // The view that view commands go to: the key window's when that is an extra
  // display's with a view, else the main one; null without one.
  SessionViewControl* targetView() const;
  // Makes the controller of one extra-display window.
  std::function<std::shared_ptr<ExtraDisplayControl>(std::uint32_t id, const std::string& name)> makeExtra;
  // The one stow controller.
  StowControl* stowControl = nullptr;

  // --- extra displays, put-away and cards ---
  const std::vector<std::shared_ptr<ExtraDisplayControl>>& extras() const { return extras_; }
  const std::vector<std::uint32_t>& extrasWanted() const { return extrasWanted_; }
  bool canShowMoreDisplays() const;
  bool showsInOwnWindow(std::uint32_t display) const;
  void toggleExtra(std::uint32_t display);
  void toggleAllExtras();
  void stow();
  void resume();
  bool windowMayClose();
  void closeStowed();
  // The application quits: every session, the extra displays' too, ends with its bye, nothing
  // reconnects, and the windows close instead of putting a session away.
  void quit();
  // A key-down while a card is shown; true when the card took it.
  bool cardKey(int usage);
  static constexpr int extraDisplaysLimit = 3;
  static constexpr int extraRetriesLimit = 3;

 signals:
  void changed();

 private:
  struct Task {
    bool cancelled = false;
  };
  using Done = std::function<void(std::exception_ptr)>;

  void setScreen(Screen screen);
  void setMessage(std::optional<std::string> message);
  void refreshHosts();
  void open(const PlimHost& host, std::shared_ptr<Task> task);
  void start(const PlimHost& host, std::shared_ptr<Task> task, Done done);
  void fail(std::exception_ptr error, const std::shared_ptr<Task>& task);
  void wake(const PlimHost& host, std::exception_ptr error, std::shared_ptr<Task> task);
  void wakeAttempt(const PlimHost& host, std::shared_ptr<Task> task, int attempt, bool told, std::string lastError);
  void reconnect(const PlimHost& host);
  void reconnectAttempt(const PlimHost& host, std::shared_ptr<Task> task, int attempt);
  void endSession(const std::string& message);
  // The pairing or connecting under way, if any, comes to nothing: its result is dropped.
  void stopConnecting();
  void openExtra(std::uint32_t display);
  void extraClosed(ExtraDisplayControl& extra, std::optional<std::string> message, bool lost);
  void closeExtras(bool forget);
  void setSessionStowed(PlimSession& session, bool stowed);
  void leaveView();
  void watchFirstDisplays(const std::shared_ptr<PlimSession>& session);
  void sessionEnded(const std::weak_ptr<PlimSession>& session, const PlimHost& host, const std::string& message,
                    const std::string& reason);
  std::optional<zuzoze::WakePlan> wakePlan(const PlimHost& host) const;
  void later(double seconds, std::function<void()> work);
  template <class T, class F>
  void whenDone(zuzoze::Async<T> async, F onMain);

  PlimOptions options_;
  Services services_;
  std::shared_ptr<PlimClock> clock_;
  Screen screen_;
  std::optional<std::string> message_;
  std::vector<PlimHost> hosts_;
  std::shared_ptr<PlimSession> session_;
  bool showStats_ = false;
  bool showDisplays_ = false;
  bool showWindows_ = false;
  bool showQuality_ = false;
  bool stowed_ = false;
  bool isFullScreen_ = false;
  bool launched_ = false;
  bool quitting_ = false;
  std::vector<std::shared_ptr<ExtraDisplayControl>> extras_;
  std::vector<std::uint32_t> extrasWanted_;
  std::map<std::uint32_t, int> extraRetries_;
  QMetaObject::Connection extrasSubscription_;
  std::shared_ptr<Task> connecting_;
  std::vector<std::unique_ptr<PlimTimer>> timers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vzclient
