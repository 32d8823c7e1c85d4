#include "BuildConfig.h"
#include "app/client/model/PlimModel.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <cmath>
#include <algorithm>
#include <cstdlib>

#include "app/QueuedWork.h"
#include "app/client/common/PlimLog.h"
#include "app/client/store/HostShortcuts.h"
#include "app/client/store/PlimSettings.h"
#include "kit/link/LinkCloseReason.h"
#include "kit/link/LinkError.h"
#include "kit/link/WakeOnLAN.h"
#include "kit/link/tcp/DevPairLink.h"
#include "kit/protocol/Feature.h"

namespace vzclient {

using namespace zuzoze;

const ReconnectPolicy PlimModel::reconnectPolicy{{0.5, 1, 2, 4, 8}};

namespace {

std::optional<LinkError> linkError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const LinkError& e) {
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

bool asleep(std::exception_ptr error) {
  auto e = linkError(error);
  return e && (e->kind() == LinkError::Kind::hostOffline || e->kind() == LinkError::Kind::timedOut);
}

// The shortest text that reads back as the same number, always with a fraction.
std::string secondsText(double t) {
  for (int digits = 1; digits < 18; ++digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, t);
    if (std::strtod(text, nullptr) == t) {
      std::string s = text;
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return s;
    }
  }
  return std::to_string(t);
}

}  // namespace

std::string PlimModel::Screen::description() const {
  switch (kind) {
    case Kind::pairing: return "pairing(code: \"" + value + "\")";
    case Kind::connecting: return "connecting(\"" + value + "\")";
    case Kind::waiting: return "waiting(\"" + value + "\")";
    case Kind::start: return "start";
    case Kind::session: return "session";
  }
  return "";
}

PlimModel::PlimModel(PlimOptions options, Services services)
    : options_(std::move(options)), services_(std::move(services)), clock_(services_.session.clock) {
  if (!clock_) clock_ = services_.session.clock = PlimClock::system();
  services_.session.store = services_.store.get();
  services_.session.displayCardShown = [this] { return showDisplays_; };
  services_.session.showDisplayCard = [this](bool on) { setShowDisplays(on); };
  if (!services_.interfaces) services_.interfaces = [] { return std::vector<IPv4Interface>{}; };
  services_.store->identitySecret();  // made before the first link needs it
  hosts_ = services_.store->hosts();
  HostShortcuts::save(hosts_);
  std::string line = "Kuv Plim starting: " + options_.deviceName.value_or(PlimSession::defaultDeviceName()) + ", " +
                     std::to_string(hosts_.size()) + " paired host(s)";
  if (options_.stateDirectory) line += ", state in " + *options_.stateDirectory;
  PlimLog::line(line);
}

PlimModel::~PlimModel() {
  *alive_ = false;
  if (session_) session_->onEnded = nullptr;
}

void PlimModel::setScreen(Screen screen) {
  if (screen == screen_) return;
  screen_ = std::move(screen);
  PlimLog::line("screen: " + screen_.description());
  emit changed();
}

void PlimModel::setMessage(std::optional<std::string> message) {
  if (message && message != message_) PlimLog::line("message: " + *message);
  message_ = std::move(message);
  emit changed();
}

void PlimModel::refreshHosts() {
  hosts_ = services_.store->hosts();
  HostShortcuts::save(hosts_);
  emit changed();
}

void PlimModel::setFullScreen(bool on) {
  if (isFullScreen_ == on) return;
  isFullScreen_ = on;
  emit changed();
}

// The three cards: at most one is shown; each change is logged once.
void PlimModel::setShowDisplays(bool on) {
  if (showDisplays_ == on) return;
  showDisplays_ = on;
  PlimLog::line(std::string("displays: switcher ") + (on ? "shown" : "hidden"));
  if (on) {
    setShowQuality(false);
    setShowWindows(false);
  }
  emit changed();
}

void PlimModel::setShowWindows(bool on) {
  if (showWindows_ == on) return;
  showWindows_ = on;
  PlimLog::line(std::string("windows: picker ") + (on ? "shown" : "hidden"));
  if (on) {
    setShowDisplays(false);
    setShowQuality(false);
    if (session_) session_->displays().clearWindowPick();
  }
  emit changed();
}

void PlimModel::setShowQuality(bool on) {
  if (showQuality_ == on) return;
  showQuality_ = on;
  PlimLog::line(std::string("quality: card ") + (on ? "shown" : "hidden"));
  if (on) {
    setShowDisplays(false);
    setShowWindows(false);
  }
  emit changed();
}

void PlimModel::setShowStats(bool on) {
  if (showStats_ == on) return;
  showStats_ = on;
  emit changed();
}

void PlimModel::later(double seconds, std::function<void()> work) {
  timers_.push_back(clock_->after(seconds, std::move(work)));
}

// Runs `onMain(async)` on the main thread once the link's result is in, if the model still exists.
template <class T, class F>
void PlimModel::whenDone(Async<T> async, F onMain) {
  std::weak_ptr<bool> alive = alive_;
  async.onComplete([alive, onMain = std::move(onMain)](const Async<T>& done) {
    vzapp::queueOnAppThread([alive, onMain, done] {
      if (auto a = alive.lock(); a && *a) onMain(done);
    });
  });
}

void PlimModel::launch() {
  if (launched_) return;
  launched_ = true;
  takeLaunch(options_.link, options_.host, options_.connectLast);
  if (options_.bitrate || options_.scale) {
    StreamQuality q;
    if (options_.bitrate) {
      double bits = *options_.bitrate * 1'000'000;
      if (std::isfinite(bits) && std::abs(bits) < 9.2e18) q.bitrate = static_cast<std::int64_t>(bits);
    }
    q.scale = options_.scale;
    PlimSettings::qualityOverride = q.normalized();
  }
  for (auto& entry : options_.qualityAfter) {
    later(entry[0], [this, entry] {
      if (!session_) return;
      StreamQuality q;
      double bits = entry[1] * 1'000'000;
      if (entry[1] > 0 && std::isfinite(bits) && bits < 9.2e18) q.bitrate = static_cast<std::int64_t>(bits);
      q.scale = entry[2];
      session_->setQuality(q, false);
    });
  }
  if (options_.showQualityAfter) later(*options_.showQualityAfter, [this] { setShowQuality(true); });
  // Scripted key chords: pressed in order, released in reverse.
  for (auto& press : options_.presses) {
    later(press.after, [this, press] {
      if (!session_) return;
      std::string names;
      for (int u : press.usages) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%02X", u);
        names += (names.empty() ? "" : "+") + std::string(hex);
      }
      PlimLog::line("test: pressing " + names);
      for (int u : press.usages) session_->input().key(u, true);
      for (auto it = press.usages.rbegin(); it != press.usages.rend(); ++it) session_->input().key(*it, false);
    });
  }
  // Scripted actions of the stow panel and the extra-display windows.
  for (double t : options_.closeAfter)
    later(t, [this] {
      if (stowControl) stowControl->testClose();
    });
  if (options_.resumeAfter)
    later(*options_.resumeAfter, [this] {
      if (stowControl) stowControl->testResume();
    });
  for (auto& drag : options_.dragStow)
    if (drag.size() == 4)
      later(drag[0], [this, drag] {
        if (stowControl) stowControl->testDrag(drag[1], drag[2], drag[3]);
      });
  if (options_.closeExtraAfter)
    later(*options_.closeExtraAfter, [this] {
      if (extras_.empty()) return;
      PlimLog::line("test: closing the first extra display's window");
      extras_.front()->closeWindow();
    });
  if (options_.exitAfter) {
    double t = *options_.exitAfter;
    later(t, [this, t] {
      PlimLog::line("exit-after " + secondsText(t) + "s reached; quitting");
      if (session_) session_->close();
      later(0.4, [this] {
        if (services_.quit) services_.quit();
      });
    });
    // However the quit goes, the process ends 3 s later.
    later(t + 3, [] { std::_Exit(0); });
  }
}

std::optional<std::string> PlimModel::cleanLink(const std::string& text) {
  auto at = text.find("vuzorud://");
  if (at == std::string::npos) return std::nullopt;
  std::string link;
  for (std::size_t i = at; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    // U+0085, U+00A0 and the U+2000 white space block in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) == 0x85 ||
                                             static_cast<unsigned char>(text[i + 1]) == 0xA0)) {
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(text[i + 2]);
      if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) {
        i += 2;
        continue;
      }
    }
    if (c == 0xE3 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) == 0x80) {
      i += 2;
      continue;
    }
    link += static_cast<char>(c);
  }
  auto cut = link.find_first_of("\"'<>)]`");
  if (cut != std::string::npos) link.resize(cut);
  if (!link.starts_with("vuzorud://pair?") || link.find("host=") == std::string::npos) return std::nullopt;
  return link;
}

void PlimModel::takeLaunch(const std::optional<std::string>& link, const std::optional<std::string>& host,
                           bool connectLast) {
  if (link) {
    pair(*link);
  } else if (host) {
    if (auto saved = services_.store->find(*host)) connect(*saved);
    else setMessage("No paired host, or more than one, is called “" + *host + "”.");
  } else if (connectLast && !hosts_.empty()) {
    connect(hosts_.front());
  }
}

void PlimModel::pair(const std::string& text) {
  auto link = cleanLink(text);
#ifdef VUZORUD_DEV
  // A development build also pairs with a development host's link.
  if (!link) {
    auto start = text.find("vuzorud://dev?");
    if (start != std::string::npos) {
      auto candidate = text.substr(start);
      if (DevPairLink::parse(candidate)) link = candidate;
    }
  }
#endif
  // A link handed to this copy in a session: the start view is hidden, the session shows it.
  auto refuse = [this](const std::string& why) {
    setMessage(why);
    if (session_ && screen_.kind == Screen::Kind::session) session_->setNotice(why);
  };
  if (!link) return refuse("That is not a Kuv Plim pairing link. Paste the vuzorud://pair link the host shows.");
  std::string code;
  try {
    code = services_.link->pairCode(*link);
  } catch (const std::exception& e) {
    return refuse("That pairing link cannot be used: " + errorText(std::current_exception()));
  }
  setScreen({Screen::Kind::pairing, code});
  setMessage(std::nullopt);
  PlimLog::line("pairing: waiting for the host to approve; both show " + code);
  auto task = std::make_shared<Task>();
  connecting_ = task;
  whenDone(services_.link->pair(*link), [this, task](const Async<SavedHost>& done) {
    if (auto error = done.error()) return fail(error, task);
    auto saved = done.get();
    services_.store->paired(saved);
    refreshHosts();
    for (auto& h : hosts_)
      if (h.saved.id == saved.id) {
        PlimLog::line("pairing: paired with " + h.displayName());
        open(h, task);
        return;
      }
  });
}

void PlimModel::perform(PlimCommand command) {
  switch (command) {
    case PlimCommand::toggleFullscreen:
    case PlimCommand::toggleMouseCapture:
    case PlimCommand::toggleSystemKeys:
      if (auto* view = targetView()) view->perform(command);
      break;
    case PlimCommand::toggleDisplays:
      if (session_ && session_->displays().list() && session_->displays().list()->displays.size() >= 2)
        setShowDisplays(!showDisplays_);
      break;
    case PlimCommand::toggleStats:
      setShowStats(!showStats_);
      break;
    case PlimCommand::disconnect:
      if (session_) session_->close();
      break;
    case PlimCommand::nextDisplay:
      if (session_) session_->displays().step(+1);
      break;
    case PlimCommand::previousDisplay:
      if (session_) session_->displays().step(-1);
      break;
    case PlimCommand::stow:
      stow();
      break;
    case PlimCommand::toggleWindows:
      if (session_ && session_->core().hostHas(Feature::windowList)) setShowWindows(!showWindows_);
      break;
  }
}

SessionViewControl* PlimModel::targetView() const {
  for (const auto& extra : extras_)
    if (extra->isKeyWindow()) {
      if (auto* view = extra->view()) return view;
      break;
    }
  return sessionView;
}

void PlimModel::connect(const PlimHost& host) {
  if (session_) {
    if (session_->host().id() == host.id()) return resume();
    session_->onEnded = nullptr;  // its late end must not move the screen
    session_->close();
    leaveView();
    session_.reset();
    closeExtras(true);
  }
  if (stowed_) resume();
  setScreen({Screen::Kind::connecting, host.displayName()});
  setMessage(std::nullopt);
  auto task = std::make_shared<Task>();
  connecting_ = task;
  open(host, task);
}

void PlimModel::open(const PlimHost& host, std::shared_ptr<Task> task) {
  start(host, task, [this, host, task](std::exception_ptr error) {
    if (!error) return;
    if (asleep(error) && wakePlan(host)) return wake(host, error, task);
    fail(error, task);
  });
}

void PlimModel::start(const PlimHost& host, std::shared_ptr<Task> task, Done done) {
  whenDone(services_.link->connect(host.saved),
           [this, host, task, done](const Async<std::shared_ptr<LinkSession>>& result) {
             if (auto error = result.error()) return done(error);
             auto link = result.get();
             if (task->cancelled) {
               link->close();
               return done(nullptr);
             }
             auto session = PlimSession::make(host, link, viewport, options_, stowed_, std::nullopt, services_.session);
             std::weak_ptr<PlimSession> weak = session;
             session->onEnded = [this, weak, host](const std::string& message, const std::string& reason) {
               sessionEnded(weak, host, message, reason);
             };
             session->onSettingsChanged = [this] {
               for (auto& extra : extras_)
                 if (auto s = extra->session()) s->resendSettings();
             };
             session_ = session;
             setScreen({Screen::Kind::session, {}});
             services_.store->connected(host.id(), std::nullopt);
             refreshHosts();
             watchFirstDisplays(session);
             session->start();
             done(nullptr);
           });
}

void PlimModel::fail(std::exception_ptr error, const std::shared_ptr<Task>& task) {
  if (task->cancelled) return;
  auto text = errorText(error);
  PlimLog::line("could not connect: " + text);
  setScreen({Screen::Kind::start, {}});
  setMessage("Could not connect: " + text);
}

std::optional<WakePlan> PlimModel::wakePlan(const PlimHost& host) const {
  return WakePlan::make(host.saved.wake, host.saved.serviceURL, services_.interfaces());
}

void PlimModel::wake(const PlimHost& host, std::exception_ptr error, std::shared_ptr<Task> task) {
  auto plan = wakePlan(host);
  if (!plan) return;
  setScreen({Screen::Kind::waiting, host.displayName() + " is asleep or off. Waking it…"});
  std::string parts;
  if (plan->target) parts = "magic packets to " + *plan->target;
  if (plan->token) parts += (parts.empty() ? "" : ", ") + std::string("asking its wake key");
  PlimLog::line("wake: " + parts);
  wakeAttempt(host, task, 1, false, errorText(error));
}

void PlimModel::wakeAttempt(const PlimHost& host, std::shared_ptr<Task> task, int attempt, bool told,
                            std::string lastError) {
  auto plan = wakePlan(host);
  const auto& policy = WakeOnLAN::retryPolicy;
  auto giveUp = [this, task](const std::string& text) {
    if (task->cancelled) return;
    setScreen({Screen::Kind::start, {}});
    setMessage("Could not connect: " + text);
  };
  whenDone(plan->send(attempt, told, services_.wake), [=, this](const Async<bool>& sent) {
    bool toldNow = sent.error() ? told : sent.get();
    if (toldNow && !told) PlimLog::line("wake: its wake key was told");
    if (task->cancelled) return;
    if (attempt == 2 && !plan->target && !toldNow) {
      PlimLog::line("wake: no wake key is listening");
      return giveUp(lastError);
    }
    later(policy.delay(attempt).value_or(1), [=, this] {
      if (task->cancelled) return;
      start(host, task, [=, this](std::exception_ptr error) {
        if (!error) return;
        auto text = errorText(error);
        if (asleep(error) && attempt < policy.attempts()) return wakeAttempt(host, task, attempt + 1, toldNow, text);
        giveUp(text);
      });
    });
  });
}

void PlimModel::sessionEnded(const std::weak_ptr<PlimSession>& weak, const PlimHost& host, const std::string& message,
                             const std::string& reason) {
  auto session = weak.lock();
  if (!session || session != session_) return;
  if (linkCloseReasonFrom(reason) == LinkCloseReason::timedOut && !quitting_) reconnect(host);
  else endSession(message);
}

void PlimModel::reconnect(const PlimHost& host) {
  leaveView();
  closeExtras(false);
  setScreen({Screen::Kind::waiting, "The connection to " + host.displayName() + " was lost. Reconnecting (1 of " +
                                        std::to_string(reconnectPolicy.attempts()) + ")…"});
  session_.reset();
  emit changed();
  PlimLog::line("session: lost; reconnecting");
  auto task = std::make_shared<Task>();
  connecting_ = task;
  reconnectAttempt(host, task, 1);
}

void PlimModel::reconnectAttempt(const PlimHost& host, std::shared_ptr<Task> task, int attempt) {
  const int attempts = reconnectPolicy.attempts();
  setScreen({Screen::Kind::waiting, "The connection to " + host.displayName() + " was lost. Reconnecting (" +
                                        std::to_string(attempt) + " of " + std::to_string(attempts) + ")…"});
  later(reconnectPolicy.delay(attempt).value_or(1), [=, this] {
    if (task->cancelled) return;
    start(host, task, [=, this](std::exception_ptr error) {
      if (!error) {
        PlimLog::line("session: reconnected at attempt " + std::to_string(attempt));
        return;
      }
      auto e = linkError(error);
      if (e && e->kind() == LinkError::Kind::notPaired) {
        if (task->cancelled) return;
        setScreen({Screen::Kind::start, {}});
        setMessage("This computer is no longer paired with " + host.displayName() + ": " + e->text());
        return;
      }
      if (attempt == attempts) {
        if (task->cancelled) return;
        setScreen({Screen::Kind::start, {}});
        setMessage("Could not reconnect to " + host.displayName() + ". " + errorText(error));
        return;
      }
      reconnectAttempt(host, task, attempt + 1);
    });
  });
}

void PlimModel::endSession(const std::string& message) {
  leaveView();
  closeExtras(true);
  session_.reset();
  setShowQuality(false);
  setShowWindows(false);
  setScreen({Screen::Kind::start, {}});
  setMessage(message);
  refreshHosts();
}

void PlimModel::stopConnecting() {
  if (connecting_) connecting_->cancelled = true;
  connecting_.reset();
}

void PlimModel::cancel() {
  stopConnecting();
  setScreen({Screen::Kind::start, {}});
}

void PlimModel::forget(const PlimHost& host) {
  services_.store->forget(host.id());
  refreshHosts();
}

void PlimModel::windowClosed() {
  stopConnecting();
  closeExtras(true);
  if (session_) session_->close();
  if (screen_.kind == Screen::Kind::start || session_) return;
  setScreen({Screen::Kind::start, {}});
}

void PlimModel::leaveView() {
  if (sessionView) sessionView->leave();
}

// The first display list of a new session reopens the wanted extra displays
// (or, with --extra-displays, every display but the one shown).
void PlimModel::watchFirstDisplays(const std::shared_ptr<PlimSession>& session) {
  QObject::disconnect(extrasSubscription_);
  auto wanted = extrasWanted_;
  std::weak_ptr<PlimSession> weak = session;
  extrasSubscription_ = QObject::connect(session.get(), &PlimSession::changed, this, [this, weak, wanted] {
    auto s = weak.lock();
    if (!s || !s->displays().list()) return;
    QObject::disconnect(extrasSubscription_);
    if (s != session_) return;
    std::vector<std::uint32_t> ids;
    if (options_.extraDisplays) {
      for (auto& d : s->displays().list()->displays)
        if (d.id != s->displays().list()->current) ids.push_back(d.id);
    } else {
      ids = wanted;
    }
    if (ids.empty()) return;
    QMetaObject::invokeMethod(
        this, [this, ids] {
          for (auto id : ids) openExtra(id);
        },
        Qt::QueuedConnection);
  });
}

bool PlimModel::canShowMoreDisplays() const {
  return session_ && session_->core().hostHas(Feature::extraDisplays) && session_->displays().list() &&
         session_->displays().list()->displays.size() > 1;
}

bool PlimModel::showsInOwnWindow(std::uint32_t display) const {
  for (auto& e : extras_)
    if (e->displayID() == display) return true;
  return false;
}

void PlimModel::openExtra(std::uint32_t d) {
  if (!session_ || !makeExtra) return;
  if (!session_->core().hostHas(Feature::extraDisplays) || showsInOwnWindow(d)) return;
  if (!session_->displays().list()) return;
  const DisplayInfo* display = nullptr;
  for (auto& info : session_->displays().list()->displays)
    if (info.id == d) display = &info;
  if (!display) return;
  if (extras_.size() >= static_cast<std::size_t>(extraDisplaysLimit)) {
    session_->setNotice("No more than " + std::to_string(extraDisplaysLimit) + " displays in windows of their own.");
    return;
  }
  auto extra = makeExtra(d, display->name);
  if (!extra) return;
  const double aspect = display->height > 0 ? display->width / display->height : 16.0 / 9.0;
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<PlimSession> main = session_;
  extra->onClosed = [this, alive, main](ExtraDisplayControl& e, std::optional<std::string> message, bool lost) {
    if (auto a = alive.lock(); a && *a) extraClosed(e, std::move(message), lost);
  };
  extras_.push_back(extra);
  if (std::find(extrasWanted_.begin(), extrasWanted_.end(), d) == extrasWanted_.end()) extrasWanted_.push_back(d);
  emit changed();
  extra->open(session_->host(), session_->hostName(), services_.link, *this, aspect, stowed_,
              static_cast<int>(extras_.size()) - 1);
}

void PlimModel::extraClosed(ExtraDisplayControl& extra, std::optional<std::string> message, bool lost) {
  const auto id = extra.displayID();
  const auto name = extra.name();
  std::erase_if(extras_, [&](auto& e) { return e.get() == &extra; });
  emit changed();
  if (lost && extraRetries_[id] < extraRetriesLimit) {
    ++extraRetries_[id];
    std::weak_ptr<PlimSession> main = session_;
    later(2, [this, main, id] {
      auto s = main.lock();
      if (!s || s != session_) return;
      if (std::find(extrasWanted_.begin(), extrasWanted_.end(), id) == extrasWanted_.end()) return;
      PlimLog::line("extra display " + std::to_string(id) + ": lost by itself; opening it again");
      openExtra(id);
    });
    return;
  }
  std::erase(extrasWanted_, id);
  if (message && session_) session_->setNotice("The window of " + name + " closed: " + *message);
}

void PlimModel::toggleExtra(std::uint32_t d) {
  auto it = std::find_if(extras_.begin(), extras_.end(), [&](auto& e) { return e->displayID() == d; });
  if (it == extras_.end()) return openExtra(d);
  std::erase(extrasWanted_, d);
  auto extra = *it;
  extras_.erase(it);
  emit changed();
  extra->close();
}

void PlimModel::toggleAllExtras() {
  if (!session_ || !session_->displays().list()) return;
  if (!extras_.empty()) return closeExtras(true);
  auto list = *session_->displays().list();
  for (auto& d : list.displays)
    if (d.id != list.current) openExtra(d.id);
}

void PlimModel::closeExtras(bool forget) {
  auto taken = std::exchange(extras_, {});
  if (!taken.empty()) emit changed();
  for (auto& e : taken) e->close();
  if (forget) {
    extrasWanted_.clear();
    extraRetries_.clear();
  }
}

void PlimModel::setSessionStowed(PlimSession& session, bool stowed) {
  if (session.core().stowed() == stowed) return;
  session.setStowed(stowed);  // renews the session's activity for the new state
  session.applyStowed();
}

void PlimModel::stow() {
  if (stowed_ || !session_ || !stowControl || !stowControl->hasWindow()) return;
  stowed_ = true;
  setShowDisplays(false);
  setShowQuality(false);
  setShowWindows(false);
  setSessionStowed(*session_, true);
  for (auto& e : extras_) {
    if (auto s = e->session()) setSessionStowed(*s, true);
    e->orderOut();
  }
  emit changed();
  stowControl->stow(*this);
}

void PlimModel::resume() {
  if (!stowed_) return;
  stowed_ = false;
  if (session_) setSessionStowed(*session_, false);
  for (auto& e : extras_) {
    if (auto s = e->session()) setSessionStowed(*s, false);
    e->orderFront();
  }
  emit changed();
  if (stowControl) stowControl->unstow(true);
}

bool PlimModel::windowMayClose() {
  if (!session_ || quitting_) return true;
  if (!stowed_) {
    stow();
    return false;
  }
  return true;
}

void PlimModel::quit() {
  if (!quitting_ && session_)
    PlimLog::line("quit: the session ends" + std::string(extras_.empty() ? "" : ", and each extra display's"));
  quitting_ = true;
  stopConnecting();
  closeExtras(false);
  if (session_) session_->close();
}

void PlimModel::closeStowed() {
  if (!stowed_) return;
  stowed_ = false;
  PlimLog::line("stow: closed; the session ends");
  emit changed();
  if (stowControl) stowControl->unstow(false);
  windowClosed();
}

bool PlimModel::cardKey(int usage) {
  if (!session_ || !(showDisplays_ || showWindows_ || showQuality_)) return false;
  for (int held : session_->input().heldKeys())
    if (held == 224 || held == 226 || held == 227 || held == 228 || held == 230 || held == 231) return false;
  auto hideAll = [this] {
    setShowDisplays(false);
    setShowQuality(false);
    setShowWindows(false);
  };
  if (usage == 41) {
    hideAll();
    return true;
  }
  if (!showWindows_) return false;
  const bool list = session_->core().hostHas(Feature::windowList);
  switch (usage) {
    case 40:
    case 88:
      if (!list) return false;
      if (auto picked = session_->displays().pickedWindow()) session_->displays().selectWindow(*picked);
      setShowWindows(false);
      return true;
    case 81:
      if (!list) return false;
      session_->displays().stepWindowPick(+1);
      return true;
    case 82:
      if (!list) return false;
      session_->displays().stepWindowPick(-1);
      return true;
    default:
      return false;
  }
}

}  // namespace vzclient
