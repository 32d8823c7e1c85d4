#include "BuildConfig.h"
#include "app/client/model/PlimModel.h"

#include <QCoreApplication>
#include <cmath>
#include <algorithm>
#include <cstdlib>

#include "app/client/common/PlimLog.h"
#include "app/client/store/HostShortcuts.h"
#include "app/client/store/PlimSettings.h"
#include "base/ThreadRole.h"
#include "kit/link/LinkError.h"
#include "kit/link/tcp/DevPairLink.h"
#include "kit/protocol/Feature.h"

namespace vzclient {

using namespace zuzoze;

namespace {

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

std::string ModelScreen::description() const {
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
  VZ_MAIN_THREAD();
  if (!clock_) clock_ = services_.session.clock = PlimClock::system();
  services_.session.store = services_.store.get();
  services_.session.displayCardShown = [this] { return cards_.showDisplays(); };
  services_.session.showDisplayCard = [this](bool on) { cards_.setShowDisplays(on); };
  QObject::connect(&cards_, &ModelCards::changed, this, &PlimModel::changed);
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

std::shared_ptr<PlimSession> PlimModel::makeSession(const PlimHost& host, std::shared_ptr<LinkSession> link) {
  return PlimSession::make(host, std::move(link), viewport, options_, stowed_, std::nullopt, services_.session);
}

void PlimModel::refreshHosts() {
  hosts_ = services_.store->hosts();
  HostShortcuts::save(hosts_);
  emit changed();
}

void PlimModel::setFullScreen(bool on) {
  VZ_MAIN_THREAD();
  if (isFullScreen_ == on) return;
  isFullScreen_ = on;
  emit changed();
}

void PlimModel::later(double seconds, std::function<void()> work) {
  timers_.push_back(clock_->after(seconds, std::move(work)));
}

void PlimModel::launch() {
  VZ_MAIN_THREAD();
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
  if (options_.showQualityAfter) later(*options_.showQualityAfter, [this] { cards_.setShowQuality(true); });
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
      if (extras_.list().empty()) return;
      PlimLog::line("test: closing the first extra display's window");
      extras_.list().front()->closeWindow();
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
  VZ_MAIN_THREAD();
  if (link) {
    pair(*link);
  } else if (host) {
    if (auto saved = services_.store->find(*host)) connecting_.connect(*saved);
    else setMessage("No paired host, or more than one, is called “" + *host + "”.");
  } else if (connectLast && !hosts_.empty()) {
    connecting_.connect(hosts_.front());
  }
}

void PlimModel::pair(const std::string& text) {
  VZ_MAIN_THREAD();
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
  connecting_.pair(*link);
}

void PlimModel::perform(PlimCommand command) {
  VZ_MAIN_THREAD();
  switch (command) {
    case PlimCommand::toggleFullscreen:
    case PlimCommand::toggleMouseCapture:
    case PlimCommand::toggleSystemKeys:
      if (auto* view = targetView()) view->perform(command);
      break;
    case PlimCommand::toggleDisplays:
      if (session_ && session_->displays().list() && session_->displays().list()->displays.size() >= 2)
        cards_.setShowDisplays(!cards_.showDisplays());
      break;
    case PlimCommand::toggleStats:
      cards_.setShowStats(!cards_.showStats());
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
      if (session_ && session_->core().hostHas(Feature::windowList)) cards_.setShowWindows(!cards_.showWindows());
      break;
  }
}

SessionViewControl* PlimModel::targetView() const {
  VZ_MAIN_THREAD();
  for (const auto& extra : extras_.list())
    if (extra->isKeyWindow()) {
      if (auto* view = extra->view()) return view;
      break;
    }
  return sessionView;
}

void PlimModel::forget(const PlimHost& host) {
  VZ_MAIN_THREAD();
  services_.store->forget(host.id());
  refreshHosts();
}

void PlimModel::windowClosed() {
  VZ_MAIN_THREAD();
  connecting_.stop();
  extras_.closeAll(true);
  if (session_) session_->close();
  if (screen_.kind == Screen::Kind::start || session_) return;
  setScreen({Screen::Kind::start, {}});
}

void PlimModel::leaveView() {
  if (sessionView) sessionView->leave();
}

void PlimModel::setSessionStowed(PlimSession& session, bool stowed) {
  if (session.core().stowed() == stowed) return;
  session.setStowed(stowed);  // renews the session's activity for the new state
  session.applyStowed();
}

void PlimModel::stow() {
  VZ_MAIN_THREAD();
  if (stowed_ || !session_ || !stowControl || !stowControl->hasWindow()) return;
  stowed_ = true;
  cards_.hideAll();
  setSessionStowed(*session_, true);
  for (auto& e : extras_.list()) {
    if (auto s = e->session()) setSessionStowed(*s, true);
    e->orderOut();
  }
  emit changed();
  stowControl->stow(*this);
}

void PlimModel::resume() {
  VZ_MAIN_THREAD();
  if (!stowed_) return;
  stowed_ = false;
  if (session_) setSessionStowed(*session_, false);
  for (auto& e : extras_.list()) {
    if (auto s = e->session()) setSessionStowed(*s, false);
    e->orderFront();
  }
  emit changed();
  if (stowControl) stowControl->unstow(true);
}

bool PlimModel::windowMayClose() {
  VZ_MAIN_THREAD();
  if (!session_ || quitting_) return true;
  if (!stowed_) {
    stow();
    return false;
  }
  return true;
}

void PlimModel::quit() {
  VZ_MAIN_THREAD();
  if (!quitting_ && session_)
    PlimLog::line("quit: the session ends" + std::string(extras_.list().empty() ? "" : ", and each extra display's"));
  quitting_ = true;
  connecting_.stop();
  extras_.closeAll(false);
  if (session_) session_->close();
}

void PlimModel::closeStowed() {
  VZ_MAIN_THREAD();
  if (!stowed_) return;
  stowed_ = false;
  PlimLog::line("stow: closed; the session ends");
  emit changed();
  if (stowControl) stowControl->unstow(false);
  windowClosed();
}

}  // namespace vzclient
