#include "app/client/session/SessionDisplays.h"

#include <algorithm>

#include "app/client/common/PlimLog.h"
#include "app/client/store/PlimSettings.h"
#include "base/ThreadRole.h"
#include "kit/protocol/Feature.h"

namespace vzclient {

using namespace zuzoze;

namespace {

// The index `step` places after `reference` in `list`, around the end.
std::uint32_t stepped(const std::vector<DisplayInfo>& list, std::uint32_t reference, int step) {
  const int n = static_cast<int>(list.size());
  int index = 0;
  for (int i = 0; i < n; ++i)
    if (list[static_cast<std::size_t>(i)].id == reference) index = i;
  return list[static_cast<std::size_t>(((index + step) % n + n) % n)].id;
}

}  // namespace

SessionDisplays::SessionDisplays(SessionCore& core, Card card, bool virtualDisplayWanted)
    : core_(core), card_(std::move(card)), virtualDisplayWanted_(virtualDisplayWanted) {}

bool SessionDisplays::switches(const DisplayList& d) const { return displays_ && displays_->current != d.current; }

void SessionDisplays::take(const DisplayList& d) {
  VZ_MAIN_THREAD();
  if (switches(d)) ++displayChanges_;
  displays_ = d;
  std::erase_if(previews_, [&](const auto& entry) {
    for (auto& info : d.displays)
      if (info.id == entry.first) return false;
    return true;
  });
  core_.publish();
}

void SessionDisplays::takePreview(std::uint32_t display, QImage picture) {
  VZ_MAIN_THREAD();
  previews_[display] = std::move(picture);
  core_.publish();
}

void SessionDisplays::takeWindows(std::vector<WindowInfo> windows) {
  VZ_MAIN_THREAD();
  windows_ = std::move(windows);
  core_.publish();
}

void SessionDisplays::takeVirtualDisplay(const VirtualDisplayState& v) {
  VZ_MAIN_THREAD();
  virtualDisplayOn_ = v.enabled;
  PlimLog::line(std::string("session: the host's display for this computer is ") + (v.enabled ? "on" : "off") +
                (v.reason ? " (" + *v.reason + ")" : ""));
  if (virtualDisplayWanted_ && !v.enabled)
    core_.setNotice(v.reason.value_or("The host made no display for this computer."));
  core_.publish();
}

std::vector<DisplayInfo> SessionDisplays::inOrder() const {
  VZ_MAIN_THREAD();
  if (!displays_) return {};
  auto list = displays_->displays;
  std::stable_sort(list.begin(), list.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  return list;
}

void SessionDisplays::select(std::uint32_t display) {
  VZ_MAIN_THREAD();
  if (core_.hostHas(Feature::displays)) core_.send(ControlMessage::selectDisplay(display));
}

void SessionDisplays::step(int step) {
  VZ_MAIN_THREAD();
  auto list = inOrder();
  if (list.size() < 2) return;
  select(stepped(list, displays_->current, step));
}

void SessionDisplays::setPreviews(std::optional<std::int64_t> width, const std::string& user) {
  VZ_MAIN_THREAD();
  if (width) previewUsers_[user] = *width;
  else previewUsers_.erase(user);
  std::optional<std::int64_t> wanted;
  for (auto& [u, w] : previewUsers_) wanted = std::max(wanted.value_or(w), w);
  if (wanted == previewWidth_) return;
  previewWidth_ = wanted;
  sendPreviewRequest();
}

void SessionDisplays::sendPreviewRequest() {
  VZ_MAIN_THREAD();
  if (!core_.hostHas(Feature::displays)) return;
  if (!previewWidth_) {
    core_.send(ControlMessage::displayPreviews(DisplayPreviewRequest{false, std::nullopt, std::nullopt}));
    return;
  }
  core_.send(ControlMessage::displayPreviews(DisplayPreviewRequest{
      true, std::clamp<std::int64_t>(*previewWidth_, 64, 640), PlimSettings::flag("dataSaver") ? 6000 : 1000}));
}

void SessionDisplays::openSwitcher() {
  VZ_MAIN_THREAD();
  if (inOrder().size() < 2 || switcherOpen_) return;
  switcherOpen_ = true;
  switcherPick_ = displays_ ? std::optional(displays_->current) : std::nullopt;
  if (card_.show) card_.show(true);
  core_.publish();
}

void SessionDisplays::closeSwitcher() {
  VZ_MAIN_THREAD();
  if (!switcherOpen_) return;
  switcherOpen_ = false;
  switcherPick_.reset();
  if (card_.show) card_.show(false);
  core_.publish();
}

void SessionDisplays::stepSwitcher(int step) {
  VZ_MAIN_THREAD();
  auto list = inOrder();
  if (list.size() < 2) return;
  if (!switcherOpen_) openSwitcher();
  switcherPick_ = stepped(list, switcherPick_ ? *switcherPick_ : displays_->current, step);
  core_.publish();
}

void SessionDisplays::finishSwitcher() {
  VZ_MAIN_THREAD();
  if (!switcherOpen_) return;
  switcherOpen_ = false;
  bool shown = card_.shown && card_.shown();
  if (shown && switcherPick_ && (!displays_ || *switcherPick_ != displays_->current)) select(*switcherPick_);
  if (card_.show) card_.show(false);
  switcherPick_.reset();
  core_.publish();
}

void SessionDisplays::clearWindowPick() {
  VZ_MAIN_THREAD();
  windowPick_.reset();
  core_.publish();
}

std::optional<std::uint64_t> SessionDisplays::pickedWindow() const {
  VZ_MAIN_THREAD();
  if (windowPick_)
    for (auto& w : windows_)
      if (w.id == *windowPick_) return w.id;
  for (auto& w : windows_)
    if (w.focused.value_or(false)) return w.id;
  if (!windows_.empty()) return windows_.front().id;
  return std::nullopt;
}

void SessionDisplays::stepWindowPick(int step) {
  VZ_MAIN_THREAD();
  if (windows_.empty()) return;
  int index = 0;
  auto picked = pickedWindow();
  for (std::size_t i = 0; i < windows_.size(); ++i)
    if (windows_[i].id == picked) index = static_cast<int>(i);
  index = std::clamp(index + step, 0, static_cast<int>(windows_.size()) - 1);
  windowPick_ = windows_[static_cast<std::size_t>(index)].id;
  core_.publish();
}

void SessionDisplays::selectWindow(std::uint64_t window) {
  VZ_MAIN_THREAD();
  if (core_.hostHas(Feature::windowList)) core_.send(ControlMessage::selectWindow(window));
}

bool SessionDisplays::setVirtualDisplayWanted(bool on) {
  VZ_MAIN_THREAD();
  if (on == virtualDisplayWanted_) return false;
  virtualDisplayWanted_ = on;
  return true;
}

}  // namespace vzclient
