#include "app/host/HostController.h"
#include "BuildConfig.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "app/host/capture/DisplayCatalog.h"
#include "app/host/selftest/OneShotModes.h"
#include "app/host/common/HostLog.h"
#include "app/host/common/HostSettings.h"
#include "app/host/LinkFactory.h"
#include "link-bindings/ZuzOzeLink/KuvIdentity.h"
#include "app/host/common/MainActor.h"
#include "app/host/common/MainFollow.h"
#include "base/ThreadRole.h"
#include "app/host/services/ScreenCovers.h"
#include "kit/link/ServiceURLRule.h"
#include "kit/link/LinkError.h"
#include "kit/protocol/ProtocolVersion.h"
#include "platform/Desktop.h"

namespace vzhost {

using namespace zuzoze;

namespace {

Rect primaryBounds(platform::DesktopEnvironment& desktop) {
  const auto displays = DisplayCatalog::list(0, desktop);
  for (const auto& d : displays)
    if (d.primary) return d.frame;
  return displays.empty() ? Rect{0, 0, 1920, 1080} : displays.front().frame;
}

}  // namespace

HostController::Environment HostController::Environment::system() {
  Environment e;
  e.makeLink = [](const HostOptions& o, const std::string& url) { return LinkFactory::makeHostLink(o, url); };
  e.desktop = platform::makeDesktop();
  e.makeInjector = [](InputMode mode, Rect bounds, std::shared_ptr<platform::DesktopEnvironment> desktop) {
    return std::make_shared<InputInjector>(mode, bounds, InputInjector::Environment::system(std::move(desktop)));
  };
  e.sessionEnvironment = [](std::shared_ptr<platform::DesktopEnvironment> desktop) {
    return StreamingSession::Environment::system(std::move(desktop));
  };
  e.after = MainActor::after;
  e.mainDisplayBounds = [desktop = e.desktop] { return primaryBounds(*desktop); };
  // Not quit(): a window that turns its close into putting the session away would refuse that.
  e.terminate = [] { QCoreApplication::exit(0); };
  e.coversHost = [desktop = e.desktop](std::function<bool()> hasMain, std::function<bool()> arriving) {
    ScreenCovers::open(desktop).setHost(std::move(hasMain), std::move(arriving));
  };
  e.hostQuitting = [] { ScreenCovers::hostQuitting(); };
  return e;
}

HostController::HostController(HostOptions options, Environment environment)
    : options_(std::move(options)),
      env_(std::move(environment)),
      pairing_(env_.after),
      grant_(env_.desktop, options_),
      virtualDisplay_(env_.desktop) {
  VZ_MAIN_THREAD();
  pairing_.onError = [this](const std::string& text) {
    linkError_ = text;
    emit changed();
  };
  connect(&pairing_, &HostPairing::changed, this, &HostController::changed);
#ifdef VUZORUD_DEV
  // Development builds: "--answer-pairing" stands in for the owner at the approval panel, so
  // tests go through the same approval as a click: "approve", or the code the owner expects
  // (approved only when the request shows it); anything else denies.
  if (options_.answerPairing)
    connect(&pairing_, &HostPairing::requestReceived, this, [this] {
      auto request = pairing_.pairRequests().back();
      QPointer<HostController> self(this);
      env_.after(options_.answerAfter, [self, request] {
        if (!self) return;
        const auto& answer = *self->options_.answerPairing;
        if (answer == "approve" || answer == request.code)
          self->pairing_.approve(request);
        else
          self->pairing_.deny(request);
      });
    });
#endif
  auto& s = settings();
  if (options_.serviceURL)
    serviceURL_ = *options_.serviceURL;
  else if (auto stored = s.value("serviceURL").toString(); !stored.isEmpty())
    serviceURL_ = stored.toStdString();
  else
    serviceURL_ = HostSettings::defaultServiceURL;
  linkDescription_ = LinkFactory::describe(options_, serviceURL_);
  if (options_.source)
    sourceKind_ = *options_.source;
  else
    sourceKind_ = s.value("sourceKind").toString() == "display" ? CaptureSourceKind::display
                                                                 : CaptureSourceKind::testPattern;
  virtualDisplayEnabled_ = s.value("virtualDisplayEnabled", false).toBool();
  keepAwakeEnabled_ = HostSettings::keepAwakeEnabled(s);
}

HostController::~HostController() {
  VZ_MAIN_THREAD();
  if (linkAlive_) *linkAlive_ = false;
}

QSettings& HostController::settings() { return env_.settings ? *env_.settings : HostSettings::defaults(); }

void HostController::appendLogLine(const std::string& line) {
  VZ_MAIN_THREAD();
  logLines_.push_back(line);
  while (logLines_.size() > maxLogLines) logLines_.pop_front();
  emit changed();
}

// ---------------------------------------------------------------------------------------------
// Launch and quit

namespace {

// Seconds as given, with at least one fractional digit: "2.25", "5.0".
std::string secondsText(double seconds) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, seconds);
  std::string out(text, ec == std::errc() ? end : text);
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

void HostController::launch() {
  VZ_MAIN_THREAD();
  const std::string logFileTrouble = options_.logFile ? HostLog::shared().openFile(*options_.logFile) : "";
  QPointer<HostController> weak(this);
  HostLog::shared().setOnLine([weak](const std::string& line) {
    if (weak) weak->appendLogLine(line);
  });
  hostLog("Kuv Host starting: protocol v" + std::to_string(protocolVersion) + ", source " + rawValue(sourceKind_) +
          ", input " + rawValue(options_.inputMode) + ", " + linkDescription_);
  if (!logFileTrouble.empty())
    hostLog("log: " + *options_.logFile + " " + logFileTrouble + ": the log goes to standard output only");
  if (!options_.ignoredDebugOptions.empty()) {
    std::string joined;
    for (const auto& o : options_.ignoredDebugOptions) joined += (joined.empty() ? "" : ", ") + o;
    hostLog("options: " + joined + " ignored: they exist only in Debug builds");
  }
  grant_.launch();
  if (runOneShotMode()) return;
  // After the start line: the covers' check at start logs what it found (and puts back what a
  // dead host left black).
  if (env_.coversHost) {
    QPointer<HostController> self(this);
    env_.coversHost([self] { return self && self->sessions_.main() != nullptr; },
                    [self] { return self && !self->sessions_.arriving().empty(); });
  }
  auto* permissionTimer = new QTimer(this);
  connect(permissionTimer, &QTimer::timeout, this, &HostController::refreshPermissions);
  permissionTimer->start(2000);
  if (options_.linkLogFilter != "off") DerUridLogging::enable(options_.linkLogFilter);
  makeLink();
  QPointer<HostController> self(this);
  // The launch's own steps follow the link's first start, whatever its outcome.
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    self->start([self] {
      if (self) self->afterStart();
    });
  });
  if (options_.exitAfter) {
    const double seconds = *options_.exitAfter;
    env_.after(seconds, [self, seconds] {
      if (!self) return;
      hostLog("exit-after " + secondsText(seconds) + "s reached; quitting");
      self->quit();
    });
  }
}

bool HostController::runOneShotMode() {
  const auto outcome = OneShotModes::run(options_, env_.desktop);
  if (outcome == OneShotModes::Outcome::listed) quit();
  return outcome != OneShotModes::Outcome::none;
}

void HostController::quit() {
  VZ_MAIN_THREAD();
  if (onQuit) onQuit();
  if (env_.hostQuitting) env_.hostQuitting();
  // The process may end before the desktop object does (others hold it): what it put into the
  // desktop goes now.
  if (env_.desktop) env_.desktop->hostQuits();
  QPointer<HostController> self(this);
  auto stopAll = [self] {
    if (!self) return;
    self->stop();
    self->virtualDisplay_.remove();
  };
  if (const auto& session = sessions_.main()) {
    // Stopping the link closes every connection at once, which over QUIC drops a bye still on
    // its way: the link stops after the time a client gives its own bye (0.15 s).
    session->close("host quitting");
    for (const auto& e : sessions_.extras()) e->close("host quitting");
    env_.after(0.15, stopAll);
  } else {
    stopAll();
  }
  // A moment for the bye to leave; then the application ends once every session, extra and
  // closed ones included, has ended and so stopped its capture: no capture thread may still
  // draw while the process exits.
  env_.after(0.3, [self] {
    if (self) self->terminateWhenEnded(300);
  });
}

void HostController::terminateWhenEnded(int waitedMs) {
  // Ended is not enough: a session's last owner may be one of its own threads, still closing what
  // it opened (an X display, a device) when the process would exit under it. Live sessions count
  // among the remaining ones.
  const int ending = StreamingSession::remaining();
  if (ending == 0 || waitedMs >= int(quitWait * 1000)) {
    if (ending > 0) hostLog("quit: " + std::to_string(ending) + " session(s) still ending; quitting anyway");
    return env_.terminate();
  }
  constexpr int stepMs = 50;
  QPointer<HostController> self(this);
  env_.after(stepMs / 1000.0, [self, waitedMs] {
    if (self) self->terminateWhenEnded(waitedMs + stepMs);
  });
}

// ---------------------------------------------------------------------------------------------
// The link

void HostController::makeLink() {
  if (linkAlive_) *linkAlive_ = false;
  linkDescription_ = LinkFactory::describe(options_, serviceURL_);
  try {
    link_ = env_.makeLink(options_, serviceURL_);
  } catch (...) {
    link_.reset();
    pairing_.attach(nullptr);  // the stopped link takes no pairing calls; the device id and list stay
    linkError_ = errorText(std::current_exception());
    hostLog("link: cannot be created: " + *linkError_);
    emit changed();
    return;
  }
  linkStatus_ = HostLinkStatus{};
  previousStatus_.reset();
  linkAlive_ = std::make_shared<bool>(true);
  // Only while this link is the current one.
  auto wanted = [self = QPointer<HostController>(this), alive = linkAlive_] { return self && *alive; };
  followOnMain<HostLinkStatus>(link_->status(), wanted, [this](HostLinkStatus s) { observeStatus(s); });
  followOnMain<std::shared_ptr<LinkSession>>(link_->sessions(), wanted,
                                             [this](std::shared_ptr<LinkSession> s) { accept(std::move(s)); });
  pairing_.attach(link_);
  emit changed();
}

void HostController::start() { start({}); }

void HostController::start(std::function<void()> then) {
  VZ_MAIN_THREAD();
  if (isRunning_ || !link_) {
    if (then) then();
    return;
  }
  auto link = link_;
  QPointer<HostController> self(this);
  link->start().onComplete([self, link, then](const Async<void>& result) {
    auto error = result.error();
    MainActor::post([self, link, error, then] {
      if (self && self->link_ == link) self->started(link, error);
      if (then) then();
    });
  });
}

void HostController::started(const std::shared_ptr<HostLink>& link, const std::exception_ptr& error) {
  if (error) {
    linkError_ = errorText(error);
    hostLog("link: failed to start: " + *linkError_);
  } else {
    isRunning_ = true;
    linkError_.reset();
    hostLog("link: started (" + linkDescription_ + ")");
    if (auto text = LinkFactory::listeningText(*link, options_)) hostLog("link: listening at " + *text);
    updateKeepAwake();
    // One approval for the host's whole run: the desktop is asked as the host starts
    // listening, and every client session streams from it.
    if (sourceKind_ == CaptureSourceKind::display) grant_.askAtStart();
  }
  emit changed();
}

void HostController::stop() {
  VZ_MAIN_THREAD();
  if (link_) link_->stop();
  isRunning_ = false;
  updateKeepAwake();
  pairing_.linkStopped();
  hostLog("link: stopped");
  emit changed();
}

void HostController::observeStatus(const HostLinkStatus& status) {
  const bool same = previousStatus_ && linkStatus_ == status;
  linkStatus_ = status;
  const auto& prev = previousStatus_;
  if (prev && prev->pairingOpen && !status.pairingOpen) pairing_.pairingClosed();
  // The development link reaches no service: it listens itself.
  if (!prev || prev->serviceConnected != status.serviceConnected) {
    if (options_.useDevLink)
      hostLog(std::string("link: ") + (status.serviceConnected ? "listening" : "not listening") + " (" +
              linkDescription_ + ")");
    else
      hostLog(std::string("link: service ") + (status.serviceConnected ? "connected" : "not connected") + " (" +
              serviceURL_ + ")");
  }
  if (status.serviceError && (!prev || prev->serviceError != status.serviceError))
    hostLog("link: service error " + *status.serviceError + ": " + status.serviceErrorDescription().value_or(""));
  previousStatus_ = status;
  if (!same) emit changed();
}

void HostController::afterStart() {
  if (options_.pairAtLaunch) pairing_.beginPairing();
  QPointer<HostController> self(this);
  if (options_.removeDevice)
    env_.after(options_.removeAfter, [self] {
      if (self) self->pairing_.removeAtLaunch(*self->options_.removeDevice);
    });
  if (options_.snapshotPath) {
    pairing_.beginPairing();
    env_.after(1.0, [self] {
      if (!self) return;
      const auto& path = *self->options_.snapshotPath;
      if (self->renderStatusSnapshot && self->renderStatusSnapshot(*self, path))
        hostLog("snapshot: status window written to " + path);
      else
        hostLog("snapshot: rendering failed");
    });
  }
}

void HostController::refreshPermissions() {
  VZ_MAIN_THREAD();
  if (grant_.refresh()) emit changed();
}

void HostController::openPermission(HostGrant::Permission which) {
  VZ_MAIN_THREAD();
  grant_.ask(which);
  refreshPermissions();
}

void HostController::stopSharing() {
  VZ_MAIN_THREAD();
  grant_.stop();
  refreshPermissions();
}

void HostController::setServiceURL(const std::string& text) {
  VZ_MAIN_THREAD();
  auto trimmed = QString::fromStdString(text).trimmed().toStdString();
  if (auto problem = ServiceURLRule::problem(trimmed)) {
    linkError_ = "Service URL: " + *problem;
    emit changed();
    return;
  }
  settings().setValue("serviceURL", QString::fromStdString(trimmed));
  if (trimmed == serviceURL_) return;
  serviceURL_ = trimmed;
  hostLog("link: service URL changed to " + trimmed + "; restarting");
  const bool wasRunning = isRunning_;
  if (const auto& session = sessions_.main()) session->close("the host changed its service");
  stop();
  makeLink();
  if (wasRunning) start();
}

void HostController::updateKeepAwake() {
  if (isRunning_ && keepAwakeEnabled_)
    keepAwake_.begin("Kuv Plim is hosting this computer");
  else
    keepAwake_.end();
}

// ---------------------------------------------------------------------------------------------
// Sessions

void HostController::accept(std::shared_ptr<LinkSession> link) {
  auto injector = env_.makeInjector(options_.inputMode, env_.mainDisplayBounds(), env_.desktop);
  auto sessionEnvironment = env_.sessionEnvironment(env_.desktop);
  sessionEnvironment.displayHost = asDisplayHost_;
  sessionEnvironment.sessionHost = asSessionHost_;
  auto session = std::make_shared<StreamingSession>(link, options_, sourceKind_, std::move(injector),
                                                    std::move(sessionEnvironment));
  session->admitsExtras = !(link_ && LinkFactory::isDevelopmentLink(*link_));
  QPointer<HostController> self(this);
  std::weak_ptr<StreamingSession> weak = session;
  sessions_.arrive(session);
  session->start();
  env_.after(helloTimeout, [self, weak] {
    auto s = weak.lock();
    if (!self || !s) return;
    if (!self->sessions_.isArriving(s)) return;
    hostLog("session: " + s->link()->peerName() + " connected and said nothing; closed");
    s->close("no hello");
  });
  emit changed();
}

StreamingSession::Admission HostController::admit(const std::shared_ptr<StreamingSession>& session,
                                                  const ClientHello& hello) {
  auto admission = sessions_.admit(session, hello);
  if (admission.kind == StreamingSession::Admission::Kind::refused) return admission;
  if (admission.kind == StreamingSession::Admission::Kind::main) summary_ = session->summary();
  emit changed();
  return admission;
}

void HostController::updated(const std::shared_ptr<StreamingSession>& session) {
  if (session != sessions_.main()) return;
  summary_ = session->summary();
  emit changed();
}

void HostController::ended(const std::shared_ptr<StreamingSession>& session) {
  if (sessions_.ended(session)) {
    summary_.reset();
    virtualDisplay_.remove();
  }
  emit changed();
}

std::optional<std::uint32_t> HostController::prepareDisplay(const Viewport& viewport, bool wanted, int refresh) {
  VZ_MAIN_THREAD();
  if (!wanted && !virtualDisplayEnabled_) {
    virtualDisplay_.remove();
    return std::nullopt;
  }
  return virtualDisplay_.apply(static_cast<int>(viewport.width), static_cast<int>(viewport.height),
                               viewport.scale >= 2.0, refresh, viewport.scale);
}

bool HostController::settleDisplay() {
  VZ_MAIN_THREAD();
  return virtualDisplay_.settle();
}

bool HostController::shownElsewhere(std::uint32_t display) {
  VZ_MAIN_THREAD();
  return sessions_.shownElsewhere(display);
}

// ---------------------------------------------------------------------------------------------
// Settings

void HostController::setSourceKind(CaptureSourceKind kind) {
  VZ_MAIN_THREAD();
  sourceKind_ = kind;
  settings().setValue("sourceKind", QString::fromStdString(rawValue(kind)));
  // The desktop is asked for its sharing when the display is first the source, as at the start.
  if (kind == CaptureSourceKind::display && isRunning_) grant_.askAtStart();
  if (auto s = sessions_.main()) {
    QPointer<HostController> self(this);
    // The switch restarts capture; it runs off the main thread like the session's other work.
    std::thread([s, self] {
      auto k = MainActor::call<std::optional<CaptureSourceKind>>(
          [self]() -> std::optional<CaptureSourceKind> {
            if (!self) return std::nullopt;
            return self->sourceKind_;
          },
          std::nullopt);
      if (k) s->switchSource(*k);
    }).detach();
  }
  emit changed();
}

void HostController::setVirtualDisplayEnabled(bool enabled) {
  VZ_MAIN_THREAD();
  virtualDisplayEnabled_ = enabled;
  settings().setValue("virtualDisplayEnabled", enabled);
  if (!enabled) virtualDisplay_.remove();
  emit changed();
}

void HostController::setKeepAwakeEnabled(bool enabled) {
  VZ_MAIN_THREAD();
  keepAwakeEnabled_ = enabled;
  settings().setValue("keepAwakeEnabled", enabled);
  updateKeepAwake();
  emit changed();
}

}  // namespace vzhost
