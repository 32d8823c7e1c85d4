#include "app/host/grant/HostGrant.h"

#include <algorithm>
#include <cstdlib>

#include "app/host/common/HostLog.h"
#include "app/host/common/HostSettings.h"
#include "platform/DesktopEnvironment.h"
#include "base/ThreadRole.h"

namespace vzhost {

namespace {

using State = platform::ScreenPermission::State;

}  // namespace

HostGrant::HostGrant(std::shared_ptr<platform::DesktopEnvironment> desktop, const HostOptions& options)
    : desktop_(std::move(desktop)), grant_(desktop_->grant()), options_(options) {}

bool HostGrant::inputAsked() const { return options_.inputMode != InputMode::dryRun && grant_->offersInput(); }

std::string HostGrant::asked() {
  VZ_MAIN_THREAD();
  return std::string("to share the screen") + (inputAsked() ? " and allow remote interaction" : "");
}

void HostGrant::launch() {
  VZ_MAIN_THREAD();
  // What the desktop remembers of its grant lives beside the host's other secrets.
  grant_->setStateFolder(HostSettings::stateFolder(options_.stateDirectory));
  // The desktop is asked only for what the input mode posts.
  grant_->setInputDevices(options_.inputMode == InputMode::inject, options_.inputMode != InputMode::dryRun);
  refresh();
  std::string line;
  for (const auto& r : rows()) line += (line.empty() ? "" : "; ") + r.title + ": " + r.detail;
  hostLog("permissions: " + line);
  if (options_.requestPermissions) {
    hostLog("permissions: asked for at launch (--request-permissions)");
    ask(Permission::screen);
    ask(Permission::input);
  }
  // After the start and permissions lines, which outside checks read first.
  for (const auto& line : desktop_->introduction(*grant_)) hostLog(line);
}

bool HostGrant::refresh() {
  VZ_MAIN_THREAD();
  logState();
  const bool screen = grant_->stands(), input = grant_->injects();
  if (screen == screen_ && input == input_) return false;
  screen_ = screen, input_ = input;
  return true;
}

void HostGrant::logState() {
  const auto state = grant_->state();
  const bool revocable = grant_->revocable();
  if (state != logged_) {
    const bool first = !logged_;
    logged_ = state;
    switch (state) {
      case State::running:
        if (revocable)
          hostLog("permissions: the desktop shares " + std::to_string(grant_->sharedMonitors()) + " monitor(s)" +
                  (grant_->injects()                      ? " and takes remote input"
                   : !grant_->offersInput()               ? "; this desktop takes no remote input"
                   : options_.inputMode == InputMode::dryRun ? "; no remote input was asked for (--input dry-run)"
                                                           : "; remote interaction was not allowed"));
        else if (!first)
          hostLog("permissions: " + grant_->words().standsAgain);
        if (auto n = note()) hostLog("permissions: " + *n);
        break;
      case State::refused:
        hostLog("permissions: the desktop did not grant what was asked (" + asked() + "): " + grant_->why());
        break;
      case State::failed:
      case State::closed:
      case State::stopped:
        if (!first) hostLog((revocable ? "permissions: the desktop's sharing session is not open: " : "permissions: ") + grant_->why());
        break;
      case State::opening: break;
    }
  }
  if (revocable && !grant_->offersInput() && !inputNotOffered_) {
    inputNotOffered_ = true;
    hostLog("input: not offered: this desktop's portal has no remote input");
  }
  // A monitor the grant does not cover stays out of the sharing; the log says which.
  if (auto left = grant_->leftOut(); left != leftOut_) {
    for (const auto& m : left)
      if (std::find(leftOut_.begin(), leftOut_.end(), m) == leftOut_.end())
        hostLog("permissions: monitor " + m +
                " is not shared: the user did not approve it at the desktop's sharing dialog (not chosen there, or "
                "it came later)");
    leftOut_ = std::move(left);
  }
}

void HostGrant::askAtStart() {
  VZ_MAIN_THREAD();
  if (grant_->revocable() && grant_->state() == State::closed && grant_->generation() == 0) ask(Permission::screen);
}

void HostGrant::ask(Permission which) {
  VZ_MAIN_THREAD();
  if (!grant_->revocable()) {
    // A desktop that asks no one: say what it must offer, and look again.
    const auto words = grant_->words();
    hostLog(which == Permission::screen ? "permissions: sharing the screen needs " + words.screenNeeds
                                        : "permissions: remote input needs " + words.inputNeeds);
    return;
  }
  const auto name = grant_->desktopName();
  if (auto n = note())
    hostLog("permissions: asking the desktop " + asked() + "; " + *n);
  else
    hostLog("permissions: asking the desktop " + asked() + " (" + name + "'s sharing dialog)");
  grant_->open(true);
}

void HostGrant::stop() {
  VZ_MAIN_THREAD();
  if (!stoppable()) return;
  hostLog("permissions: the host's user stopped the sharing");
  grant_->stop();
}

std::optional<std::string> HostGrant::note() {
  VZ_MAIN_THREAD();
  if (!grant_->revocable() || grant_->asksTheUser()) return std::nullopt;
  return grant_->desktopName() + " shares without asking; end it from the desktop or here";
}

std::vector<HostGrant::Row> HostGrant::rows() {
  VZ_MAIN_THREAD();
  const auto name = grant_->desktopName();
  const bool revocable = grant_->revocable();
  const auto words = grant_->words();
  Row screen{"Screen sharing", "", screen_, Permission::screen};
  if (!revocable)
    screen.detail = screen_ ? words.screenGiven : "Needs " + words.screenNeeds;
  else if (screen_)
    screen.detail = "Granted by " + name + (grant_->asksTheUser() ? " at its sharing dialog" : ", which asks no one");
  else if (auto why = grant_->why(); !why.empty())
    screen.detail = "Not shared: " + why;
  else
    screen.detail = "Needed to stream the display; asked of " + name;

  Row input{"Remote input", "", input_, Permission::input};
  if (options_.inputMode == InputMode::dryRun) {
    input.granted = true;
    input.detail = "Not asked for (--input dry-run): input is logged, not posted";
  } else if (!grant_->offersInput()) {
    input.detail = revocable ? "This desktop's portal takes no remote input: the screen is shared view-only"
                             : "Needs " + words.inputNeeds;
  } else if (!revocable) {
    input.detail = input_ ? words.inputGiven : "Needs " + words.inputNeeds;
  } else {
    input.detail = input_    ? "Allowed by " + name + " with the screen"
                   : screen_ ? "Not allowed by " + name + "'s sharing"
                             : "Asked for with the screen";
  }
  return {screen, input};
}

}  // namespace vzhost
