#pragma once
// The client role's model: which screen the client window shows, the start
// view's message, the saved hosts and the current session. It pairs from a
// pasted link, runs the launch's actions and the shortcut commands, and puts a
// session away; views observe it through changed(). Its parts: connecting
// (connects, wakes, reconnects and ends sessions), the extra displays and the cards.
//
// Threads: a QObject of the main thread; link results hop there before they act.
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/client/common/PlimClock.h"
#include "app/client/common/PlimOptions.h"
#include "app/client/model/ModelCards.h"
#include "app/client/model/ModelConnecting.h"
#include "app/client/model/ModelExtras.h"
#include "app/client/model/ModelScreen.h"
#include "app/client/model/ViewHooks.h"
#include "app/client/session/PlimSession.h"
#include "app/client/store/PlimStore.h"
#include "kit/input/PlimCommand.h"
#include "kit/link/ClientLink.h"
#include "kit/link/WakePlan.h"

namespace vzclient {

class PlimModel : public QObject, private ModelConnecting::Owner, private ModelExtras::Owner {
  Q_OBJECT

 public:
  using Screen = ModelScreen;

  // What the model uses of its surroundings.
  struct Services {
    std::shared_ptr<zuzoze::ClientLink> link;
    std::unique_ptr<PlimStore> store;
    PlimServices session;  // handed to each session (the store pointer is filled in)
    zuzoze::WakePlan::Senders wake = zuzoze::WakePlan::realSenders();
    std::function<std::vector<zuzoze::IPv4Interface>()> interfaces;
    std::function<void()> quit;  // ends the application
  };

  PlimModel(PlimOptions options, Services services);
  ~PlimModel() override;

  const Screen& screen() const { return screen_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::vector<PlimHost>& hosts() const override { return hosts_; }
  const std::shared_ptr<PlimSession>& session() const override { return session_; }
  // The parts.
  ModelConnecting& connecting() { return connecting_; }
  ModelExtras& extras() override { return extras_; }
  const ModelExtras& extras() const { return extras_; }
  ModelCards& cards() override { return cards_; }
  const ModelCards& cards() const { return cards_; }
  bool stowed() const override { return stowed_; }
  bool isFullScreen() const { return isFullScreen_; }
  void setFullScreen(bool on);
  const std::shared_ptr<zuzoze::ClientLink>& link() const override { return services_.link; }
  // What each session is made with (extra-display sessions too).
  const PlimServices& sessionServices() const { return services_.session; }
  PlimStore& store() override { return *services_.store; }
  const PlimOptions& options() const { return options_; }
  zuzoze::Viewport viewport = {2560, 1600, 2.0, "window"};

  void launch();
  // What a launch asks of the client: pair with a link, else connect to the saved host of that
  // name, else to the most recent one. A later launch's request comes here too.
  void takeLaunch(const std::optional<std::string>& link, const std::optional<std::string>& host, bool connectLast);
  void pair(const std::string& text);
  static std::optional<std::string> cleanLink(const std::string& text);
  void perform(zuzoze::PlimCommand command);
  void forget(const PlimHost& host);
  void windowClosed();
  // The start view's message goes (the client window stayed closed for a second).
  void clearMessage() { setMessage(std::nullopt); }

  // --- the windows around the model (absent without a screen) ---
  // The main window's session view; the view sets and clears it.
  SessionViewControl* sessionView = nullptr;
  // The view that view commands go to: the key window's when that is an extra
  // display's with a view, else the main one; null without one.
  SessionViewControl* targetView() const;
  // The one stow controller.
  StowControl* stowControl = nullptr;

  // --- put-away ---
  void stow();
  void resume() override;
  bool windowMayClose();
  void closeStowed();
  // The application quits: every session, the extra displays' too, ends with its bye, nothing
  // reconnects, and the windows close instead of putting a session away.
  void quit();

 signals:
  void changed();

 private:
  // What the parts alone may do (their Owner interfaces).
  void setScreen(Screen screen) override;
  void setMessage(std::optional<std::string> message) override;
  void setSession(std::shared_ptr<PlimSession> session) override { session_ = std::move(session); }
  std::shared_ptr<PlimSession> makeSession(const PlimHost& host, std::shared_ptr<zuzoze::LinkSession> link) override;
  void refreshHosts() override;
  void leaveView() override;
  void announce() override { emit changed(); }
  void later(double seconds, std::function<void()> work) override;
  bool quitting() const override { return quitting_; }
  std::vector<zuzoze::IPv4Interface> interfaces() const override { return services_.interfaces(); }
  const zuzoze::WakePlan::Senders& wakeSenders() const override { return services_.wake; }
  bool everyOtherDisplay() const override { return options_.extraDisplays; }

  void setSessionStowed(PlimSession& session, bool stowed);

  PlimOptions options_;
  Services services_;
  std::shared_ptr<PlimClock> clock_;
  Screen screen_;
  std::optional<std::string> message_;
  std::vector<PlimHost> hosts_;
  std::shared_ptr<PlimSession> session_;
  bool stowed_ = false;
  bool isFullScreen_ = false;
  bool launched_ = false;
  bool quitting_ = false;
  std::vector<std::unique_ptr<PlimTimer>> timers_;
  ModelCards cards_{[this] { return session_.get(); }};
  ModelExtras extras_{*this};
  ModelConnecting connecting_{*this};
};

}  // namespace vzclient
