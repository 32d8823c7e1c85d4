#pragma once
// The "More" menu at the end of the session toolbar: the picture settings the
// host takes, statistics, magnifier and trackpad behaviour, mouse capture,
// system shortcuts, full screen, keys for a Windows host, the display sized to
// the window, other displays in windows of their own, a fresh keyframe,
// putting the session away and disconnecting.
//
// A snapshot of the settings (MoreMenuState) decides what the menu shows and
// when it is built again; the entries are worked out from it without a screen.
//
// Threads: main thread only.
#include <QMenu>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/input/KeyTranslator.h"
#include "kit/protocol/DisplayList.h"

namespace vzclient {
class PlimModel;
class PlimSession;
}  // namespace vzclient

namespace vzclient::controls {

struct MoreMenuState {
  struct OtherDisplay {
    std::uint32_t id = 0;
    std::string name;
    bool operator==(const OtherDisplay&) const = default;
  };

  std::set<std::string> features;
  std::optional<std::string> platform;
  bool dataSaver = false;
  std::int64_t frameRate = 60;
  bool hdr = false;
  bool fullColour = false;
  bool showStats = false;
  bool pinchMagnifies = true;
  bool swipesToHost = true;
  bool magnified = false;
  bool captureForGames = true;
  zuzoze::KeyMapping keyMapping = zuzoze::KeyMapping::shortcuts;
  bool virtualDisplayWanted = false;
  std::vector<OtherDisplay> otherDisplays;
  std::vector<std::uint32_t> ownWindows;
  // Not part of the snapshot's table, but it decides item 5 too.
  bool hostTakesPictureChoices = false;

  bool operator==(const MoreMenuState&) const = default;

  static MoreMenuState make(const PlimModel& model, const PlimSession& session);
};

// The host displays a window of their own can show: every display but the one
// streamed, which is listed only while it is open in a window of its own.
std::vector<MoreMenuState::OtherDisplay> otherDisplays(const std::optional<zuzoze::DisplayList>& displays,
                                                       bool canShowMoreDisplays,
                                                       const std::vector<std::uint32_t>& ownWindows);

enum class MoreAction {
  none,
  dataSaver,
  frameRate,
  hdr,
  fullColour,
  pictureQuality,
  statistics,
  pinchMagnifies,
  swipesToHost,
  magnifier,
  captureMouse,
  captureForGames,
  systemShortcuts,
  fullScreen,
  keyMapping,
  windowsKey,
  virtualDisplay,
  ownWindow,
  refreshPicture,
  stow,
  disconnect,
};

struct MenuEntry {
  enum class Kind { toggle, button, picker, submenu, divider };
  Kind kind = Kind::button;
  std::string title;
  bool checked = false;
  bool destructive = false;
  MoreAction action = MoreAction::none;
  std::int64_t tag = 0;  // the frame rate, the key mapping's index or the display id of a row
  std::vector<MenuEntry> rows;
};

std::vector<MenuEntry> moreMenuEntries(const MoreMenuState& state);

// Carries out one entry: `tag` is the row's tag, `checked` the value a toggle was set to.
void performMore(MoreAction action, std::int64_t tag, bool checked, PlimModel& model, PlimSession& session);

// The menu itself. It builds its content again as it opens when the snapshot
// changed since the last build (a menu is never rebuilt while it is open).
class MoreMenu : public QMenu {
  Q_OBJECT

 public:
  MoreMenu(PlimModel& model, std::shared_ptr<PlimSession> session, QWidget* parent = nullptr);
  // Builds the content when the snapshot differs from the one built.
  void refresh();
  const MoreMenuState& builtState() const { return built_; }
  QAction* find(const QString& title) const;

 private:
  void build(QMenu* into, const std::vector<MenuEntry>& entries);

  QPointer<PlimModel> model_;
  std::weak_ptr<PlimSession> session_;
  std::vector<QMenu*> submenus_;
  MoreMenuState built_;
  bool everBuilt_ = false;
};

}  // namespace vzclient::controls
