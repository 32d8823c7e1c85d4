#include "app/client/controls/MoreMenu.h"

#include <QActionGroup>
#include <algorithm>

#include "app/client/controls/SessionSeam.h"
#include "app/client/model/PlimModel.h"
#include "app/client/session/PlimSession.h"
#include "app/client/store/PlimSettings.h"
#include "base/ThreadRole.h"
#include "kit/input/DesktopKeys.h"
#include "kit/protocol/StreamQuality.h"

namespace vzclient::controls {

using zuzoze::KeyMapping;
using K = MenuEntry::Kind;
using A = MoreAction;
using zuzoze::PlimCommand;
using zuzoze::DesktopKeys::withChord;

namespace {

// The key mappings, in the menu's order.
constexpr KeyMapping mappingRows[] = {KeyMapping::position, KeyMapping::shortcuts, KeyMapping::literal};

MenuEntry entry(K kind, std::string title, A action, bool checked = false) {
  MenuEntry e;
  e.kind = kind;
  e.title = std::move(title);
  e.action = action;
  e.checked = checked;
  return e;
}

MenuEntry divider() { return entry(K::divider, "", A::none); }

}  // namespace

std::vector<MoreMenuState::OtherDisplay> otherDisplays(const std::optional<zuzoze::DisplayList>& displays,
                                                       bool canShowMoreDisplays,
                                                       const std::vector<std::uint32_t>& ownWindows) {
  VZ_MAIN_THREAD();
  std::vector<MoreMenuState::OtherDisplay> out;
  if (!canShowMoreDisplays || !displays) return out;
  for (const auto& d : displays->displays) {
    const bool own = std::find(ownWindows.begin(), ownWindows.end(), d.id) != ownWindows.end();
    if (d.id == displays->current && !own) continue;
    out.push_back({d.id, d.name});
  }
  return out;
}

MoreMenuState MoreMenuState::make(const PlimModel& model, const PlimSession& session) {
  VZ_MAIN_THREAD();
  MoreMenuState s;
  s.features = session.core().hostFeatures();
  s.platform = session.core().hostPlatform();
  s.dataSaver = PlimSettings::flag("dataSaver");
  s.frameRate = PlimSettings::frameRate();
  s.hdr = PlimSettings::flag("hdr");
  s.fullColour = PlimSettings::fullColour();
  s.showStats = model.cards().showStats();
  s.pinchMagnifies = session.picture().pinchMagnifies();
  s.swipesToHost = session.input().swipesToHost();
  s.magnified = session.picture().zoom().scale > 1.001;
  s.captureForGames = session.input().captureForGames();
  s.keyMapping = session.input().keyMapping();
  s.virtualDisplayWanted = session.displays().virtualDisplayWanted();
  for (const auto& extra : model.extras().list()) s.ownWindows.push_back(extra->displayID());
  s.otherDisplays = controls::otherDisplays(session.displays().list(), model.extras().canShowMore(), s.ownWindows);
  s.hostTakesPictureChoices = session.hostTakesPictureChoices();
  return s;
}

std::vector<MenuEntry> moreMenuEntries(const MoreMenuState& s) {
  VZ_MAIN_THREAD();
  auto has = [&](const char* f) { return s.features.count(f) > 0; };
  std::vector<MenuEntry> out;
  if (has("dataSaver")) out.push_back(entry(K::toggle, "Data Saver", A::dataSaver, s.dataSaver));
  if (has("frameRate")) {
    auto picker = entry(K::picker, "Frame Rate", A::frameRate);
    for (auto rate : zuzoze::FrameRates::choices) {
      auto row = entry(K::toggle, std::to_string(rate) + " fps", A::frameRate, rate == s.frameRate);
      row.tag = rate;
      picker.rows.push_back(row);
    }
    out.push_back(picker);
  }
  if (has("hdr")) out.push_back(entry(K::toggle, "HDR", A::hdr, s.hdr));
  if (has("chroma444")) out.push_back(entry(K::toggle, "Full Colour (4:4:4)", A::fullColour, s.fullColour));
  if (s.hostTakesPictureChoices) out.push_back(entry(K::button, "Picture Quality…", A::pictureQuality));
  out.push_back(entry(K::toggle, "Statistics", A::statistics, s.showStats));
  out.push_back(divider());
  out.push_back(entry(K::toggle, "Pinch Magnifies", A::pinchMagnifies, s.pinchMagnifies));
  out.push_back(entry(K::toggle, "Three- and Four-Finger Swipes to the Host", A::swipesToHost, s.swipesToHost));
  out.push_back(entry(K::button, s.magnified ? "Whole Display" : "Magnify", A::magnifier));
  out.push_back(divider());
  out.push_back(entry(K::button, withChord("Capture Mouse", PlimCommand::toggleMouseCapture), A::captureMouse));
  out.push_back(entry(K::toggle, "Capture Mouse for Games", A::captureForGames, s.captureForGames));
  out.push_back(
      entry(K::button, withChord("System Shortcuts to the Host", PlimCommand::toggleSystemKeys), A::systemShortcuts));
  out.push_back(entry(K::button, withChord("Full Screen", PlimCommand::toggleFullscreen), A::fullScreen));
  out.push_back(divider());
  // This keyboard's keys cross over only to a Mac host; a Windows host takes Super as its Windows key.
  if (s.platform == "macos") {
    auto picker = entry(K::picker, "Mac Keys", A::keyMapping);
    for (auto mapping : mappingRows) {
      auto row = entry(K::toggle, PlimSession::keyMappingTitle(mapping), A::keyMapping, mapping == s.keyMapping);
      row.tag = static_cast<std::int64_t>(mapping);
      picker.rows.push_back(row);
    }
    out.push_back(picker);
  }
  if (s.platform == "windows") out.push_back(entry(K::button, "Windows Key (Super)", A::windowsKey));
  if (has("virtualDisplay"))
    out.push_back(entry(K::toggle, "Display Sized to This Window", A::virtualDisplay, s.virtualDisplayWanted));
  if (!s.otherDisplays.empty()) {
    auto sub = entry(K::submenu, "In a Window of Its Own", A::ownWindow);
    for (const auto& d : s.otherDisplays) {
      const bool own = std::find(s.ownWindows.begin(), s.ownWindows.end(), d.id) != s.ownWindows.end();
      auto row = entry(K::toggle, d.name, A::ownWindow, own);
      row.tag = d.id;
      sub.rows.push_back(row);
    }
    out.push_back(sub);
  }
  out.push_back(entry(K::button, "Refresh Picture", A::refreshPicture));
  out.push_back(entry(K::button, withChord("Put Away in the Corner", PlimCommand::stow), A::stow));
  auto disconnect = entry(K::button, withChord("Disconnect", PlimCommand::disconnect), A::disconnect);
  disconnect.destructive = true;
  out.push_back(disconnect);
  return out;
}

void performMore(MoreAction action, std::int64_t tag, bool checked, PlimModel& model, PlimSession& session) {
  VZ_MAIN_THREAD();
  switch (action) {
    case A::none: break;
    case A::dataSaver: session.setDataSaver(checked); break;
    case A::frameRate: session.setFrameRate(tag); break;
    case A::hdr: session.setHDR(checked); break;
    case A::fullColour: session.setFullColour(checked); break;
    case A::pictureQuality: model.cards().setShowQuality(!model.cards().showQuality()); break;
    case A::statistics: model.cards().setShowStats(checked); break;
    case A::pinchMagnifies: session.picture().setPinchMagnifies(checked); break;
    case A::swipesToHost: session.input().setSwipesToHost(checked); break;
    case A::magnifier:
      if (session.picture().zoom().scale > 1.001) session.picture().setZoom(zuzoze::ViewZoom(1, 0, 0));
      else session.picture().setZoom(session.picture().zoom().pinched(2, 0.5, 0.5));
      break;
    case A::captureMouse:
      if (auto* view = model.targetView()) view->setCaptured(!view->captured(), false);
      break;
    case A::captureForGames:
      UserDefaults::standard().set("captureForGames", checked);
      emit session.changed();
      break;
    case A::systemShortcuts: model.perform(PlimCommand::toggleSystemKeys); break;
    case A::fullScreen: model.perform(PlimCommand::toggleFullscreen); break;
    case A::keyMapping:
      for (auto m : zuzoze::allKeyMappings)
        if (static_cast<std::int64_t>(m) == tag) session.setKeyMapping(m);
      break;
    case A::windowsKey: session.input().sendWindowsKey(); break;
    case A::virtualDisplay: session.setVirtualDisplay(checked); break;
    case A::ownWindow: model.extras().toggle(static_cast<std::uint32_t>(tag)); break;
    case A::refreshPicture:
      // Straight into the outbox; before the start or after the end it is dropped.
      session.core().send(zuzoze::ControlMessage::requestKeyframe());
      break;
    case A::stow: model.perform(PlimCommand::stow); break;
    case A::disconnect: model.perform(PlimCommand::disconnect); break;
  }
}

MoreMenu::MoreMenu(PlimModel& model, std::shared_ptr<PlimSession> session, QWidget* parent)
    : QMenu("More", parent), model_(&model), session_(session) {
  VZ_MAIN_THREAD();
  setToolTipsVisible(true);
  connect(this, &QMenu::aboutToShow, this, &MoreMenu::refresh);
  refresh();
}

void MoreMenu::refresh() {
  VZ_MAIN_THREAD();
  auto session = session_.lock();
  if (!model_ || !session) return;
  auto state = MoreMenuState::make(*model_, *session);
  if (everBuilt_ && state == built_) return;
  everBuilt_ = true;
  built_ = state;
  clear();
  for (auto* sub : submenus_) delete sub;  // none is open: this runs as the menu opens
  submenus_.clear();
  build(this, moreMenuEntries(state));
}

void MoreMenu::build(QMenu* into, const std::vector<MenuEntry>& entries) {
  for (const auto& e : entries) {
    const auto title = QString::fromStdString(e.title);
    switch (e.kind) {
      case K::divider: into->addSeparator(); break;
      case K::picker:
      case K::submenu: {
        auto* sub = into->addMenu(title);
        if (into == this) submenus_.push_back(sub);  // deeper ones go with their parent
        build(sub, e.rows);
        if (e.kind == K::picker) {
          auto* group = new QActionGroup(sub);
          for (auto* a : sub->actions()) group->addAction(a);
        }
        break;
      }
      case K::toggle:
      case K::button: {
        auto* a = into->addAction(title);
        a->setCheckable(e.kind == K::toggle);
        a->setChecked(e.checked);
        // Queued: the action may rebuild or close what holds this menu.
        connect(a, &QAction::triggered, this, [this, action = e.action, tag = e.tag](bool checked) {
          QMetaObject::invokeMethod(
              this,
              [this, action, tag, checked] {
                auto session = session_.lock();
                if (model_ && session) performMore(action, tag, checked, *model_, *session);
              },
              Qt::QueuedConnection);
        });
        break;
      }
    }
  }
}

QAction* MoreMenu::find(const QString& title) const {
  VZ_MAIN_THREAD();
  for (auto* a : findChildren<QAction*>())
    if (a->text() == title) return a;
  return nullptr;
}

}  // namespace vzclient::controls
