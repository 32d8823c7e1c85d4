#pragma once
// The host role's central object: launch, the host link and its streams, admission of the
// streaming sessions (one main session and up to three extra-display sessions of the same
// device), the keep-awake assertion and quitting. A plain QObject on the main thread (its
// operations check it in development builds); the status interface observes it through
// `changed` and calls its operations.
#include <QObject>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/grant/HostGrant.h"
#include "app/host/common/HostOptions.h"
#include "app/host/pairing/HostPairing.h"
#include "app/host/services/PowerAssertion.h"
#include "app/host/session/SessionRoster.h"
#include "app/host/session/StreamingSession.h"
#include "app/host/capture/VirtualDisplay.h"
#include "kit/link/HostLink.h"
#include "kit/link/LinkRecords.h"
#include "platform/DesktopEnvironment.h"

class QSettings;

namespace vzhost {

// It is also its sessions' DisplayHost: they ask it (on the main thread) for a display made for
// the client and whether another session shows a display; and their SessionHost, which admits
// them, shows their summary and lets them go when they end.
class HostController : public QObject, public DisplayHost, public SessionHost {
  Q_OBJECT

 public:
  // What the controller needs of the host; tests replace parts of it.
  struct Environment {
    std::function<std::shared_ptr<zuzoze::HostLink>(const HostOptions&, const std::string& serviceURL)> makeLink;
    // The desktop object, made once at launch and handed in to everything that reaches the
    // desktop: the grant, the sessions, the catalog, the covers, the self-tests.
    std::shared_ptr<platform::DesktopEnvironment> desktop;
    // A session's injector and roles, on the host's desktop and under its grant.
    std::function<std::shared_ptr<InputInjector>(InputMode, zuzoze::Rect bounds,
                                                 std::shared_ptr<platform::DesktopEnvironment> desktop)>
        makeInjector;
    std::function<StreamingSession::Environment(std::shared_ptr<platform::DesktopEnvironment> desktop)>
        sessionEnvironment;
    // Runs `work` on the main thread after `seconds` (the hello watchdog, --exit-after, the
    // delayed termination).
    std::function<void(double seconds, std::function<void()> work)> after;
    std::function<zuzoze::Rect()> mainDisplayBounds;
    // Ends the application (the event loop's exit).
    std::function<void()> terminate;
    // The privacy covers: told where to ask about sessions, and locking at quit.
    std::function<void(std::function<bool()> hasMainSession, std::function<bool()> arriving)> coversHost;
    std::function<void()> hostQuitting;
    QSettings* settings = nullptr;  // HostSettings::defaults() when null
    static Environment system();
  };

  static constexpr double helloTimeout = 15.0;
  static constexpr int maxExtras = SessionRoster::maxExtras;
  static constexpr std::size_t maxLogLines = 200;
  // The longest a quit waits for the sessions to end before the application ends anyway: with
  // the teardown after it, a quit ends the program within 5 s.
  static constexpr double quitWait = 4.0;

  explicit HostController(HostOptions options, Environment environment = Environment::system());
  ~HostController() override;

  void launch();
  void quit();
  // Runs first in every quit: the process's client role ends its own sessions with their bye.
  std::function<void()> onQuit;
  void start();
  void stop();

  // Observable state (main thread).
  const HostOptions& options() const { return options_; }
  const std::string& linkDescription() const { return linkDescription_; }
  const std::string& serviceURL() const { return serviceURL_; }
  const zuzoze::HostLinkStatus& linkStatus() const { return linkStatus_; }
  const std::optional<std::string>& linkError() const { return linkError_; }
  bool isRunning() const { return isRunning_; }
  const std::shared_ptr<StreamingSession>& session() const { return sessions_.main(); }
  const std::vector<std::shared_ptr<StreamingSession>>& extras() const { return sessions_.extras(); }
  const std::vector<std::shared_ptr<StreamingSession>>& arriving() const { return sessions_.arriving(); }
  // Sessions not yet ended: those above and the ones closed but still ending.
  std::size_t liveSessions() const { return sessions_.live(); }
  const std::optional<StreamingSession::Summary>& summary() const { return summary_; }
  const std::deque<std::string>& logLines() const { return logLines_; }
  const std::vector<zuzoze::PairRequest>& pairRequests() const { return pairing_.pairRequests(); }
  // Pairing requests, the pairing link and the paired devices.
  HostPairing& pairing() { return pairing_; }
  const HostPairing& pairing() const { return pairing_; }
  std::optional<std::string> clientName() const {
    return summary_ ? std::optional<std::string>(summary_->clientName) : std::nullopt;
  }
  // The desktop's grant, as the status window shows it. Looked at again every 2 seconds after a
  // normal launch.
  HostGrant& grant() { return grant_; }
  // The host's one desktop object (the user interface's windows ask it too).
  const std::shared_ptr<platform::DesktopEnvironment>& desktop() const { return env_.desktop; }
  const HostGrant& grant() const { return grant_; }
  void refreshPermissions();
  // The local user asks for the screen or input: the desktop's dialog where it has one; else the
  // log says what the X server must offer. The permissions are looked at again.
  void openPermission(HostGrant::Permission which);
  // The local user ends the desktop's sharing; it stays ended until they share again.
  void stopSharing();
  // Checks, stores and applies a new service address (the link section's Apply).
  void setServiceURL(const std::string& text);
  // Writes a PNG of the status content; installed by the user interface (the controller has no
  // widgets). Answers false when nothing could be written.
  std::function<bool(HostController&, const std::string& path)> renderStatusSnapshot;
  const std::shared_ptr<zuzoze::HostLink>& link() const { return link_; }
  CaptureSourceKind sourceKind() const { return sourceKind_; }
  bool virtualDisplayEnabled() const { return virtualDisplayEnabled_; }
  bool keepAwakeEnabled() const { return keepAwakeEnabled_; }

  // Settings with their side effects (run on every assignment).
  void setSourceKind(CaptureSourceKind kind);
  void setVirtualDisplayEnabled(bool enabled);
  void setKeepAwakeEnabled(bool enabled);

  // Takes one log line (the log's line callback); keeps the newest 200.
  void appendLogLine(const std::string& line);

  // DisplayHost: the virtual display made for the main session's client, and the extras' displays.
  std::optional<std::uint32_t> prepareDisplay(const zuzoze::Viewport& viewport, bool wanted, int refresh) override;
  bool settleDisplay() override;
  std::string displayTrouble() override { return virtualDisplay_.trouble(); }
  bool shownElsewhere(std::uint32_t display) override;

 signals:
  void changed();

 private:
  void makeLink();
  void observeStatus(const zuzoze::HostLinkStatus& status);
  void start(std::function<void()> then);
  void started(const std::shared_ptr<zuzoze::HostLink>& link, const std::exception_ptr& error);
  void afterStart();  // the launch's steps once the link's first start has ended
  void accept(std::shared_ptr<zuzoze::LinkSession> link);
  StreamingSession::Admission admit(const std::shared_ptr<StreamingSession>& session,
                                    const zuzoze::ClientHello& hello) override;
  void updated(const std::shared_ptr<StreamingSession>& session) override;
  void ended(const std::shared_ptr<StreamingSession>& session) override;
  // Ends the application once no session runs any more, or once `waitedMs` reaches quitWait.
  void terminateWhenEnded(int waitedMs);
  void updateKeepAwake();
  bool runOneShotMode();
  QSettings& settings();

  const HostOptions options_;
  Environment env_;
  std::string serviceURL_;
  std::string linkDescription_;
  std::shared_ptr<zuzoze::HostLink> link_;
  std::shared_ptr<bool> linkAlive_;  // cleared when the link's tasks are cancelled
  std::optional<zuzoze::HostLinkStatus> previousStatus_;
  zuzoze::HostLinkStatus linkStatus_;
  std::optional<std::string> linkError_;
  bool isRunning_ = false;
  HostPairing pairing_;
  HostGrant grant_;
  SessionRoster sessions_;
  std::optional<StreamingSession::Summary> summary_;
  std::deque<std::string> logLines_;
  CaptureSourceKind sourceKind_;
  bool virtualDisplayEnabled_ = false;
  bool keepAwakeEnabled_ = true;
  PowerAssertion keepAwake_{PowerAssertion::Kind::system};
  VirtualDisplay virtualDisplay_;
  // What the sessions hold of this controller as their DisplayHost and SessionHost: owns
  // nothing, and expires (last members, so first to go) when the controller does. Locked on
  // the main thread only.
  std::shared_ptr<DisplayHost> asDisplayHost_{this, [](DisplayHost*) {}};
  std::shared_ptr<SessionHost> asSessionHost_{this, [](SessionHost*) {}};
};

}  // namespace vzhost
