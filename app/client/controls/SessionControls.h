#pragma once
// View models of the controls over a running session: the session screen's
// layout and overlays, the full-screen strip, the toolbar and the quality card.
// They read a plain snapshot of the session and the model, so the tables are
// worked out (and tested) without a screen; the widgets only draw the items.
//
// Threads: main thread only.
#include <QRectF>
#include <QSizeF>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/client/common/PlimClock.h"
#include "kit/input/KeyTranslator.h"
#include "kit/link/LinkTypes.h"
#include "kit/protocol/DisplayList.h"
#include "kit/protocol/StreamDescription.h"
#include "kit/protocol/StreamQuality.h"

namespace vzclient::controls {

// What the controls read of the session, the model and the user defaults.
struct ControlsInput {
  std::string hostName;  // the welcome's host name, else the saved host's display name
  std::set<std::string> features;
  std::optional<zuzoze::DisplayList> displays;
  std::optional<zuzoze::LinkPath> path;
  std::optional<zuzoze::StreamDescription> stream;
  double zoomScale = 1;
  bool dataSaver = false;  // the user default, unset reads false
  bool soundOn = false;
  bool micOn = false;
  bool hostTakesPictureChoices = false;
  std::optional<std::string> platform;
  zuzoze::KeyMapping keyMapping = zuzoze::KeyMapping::shortcuts;
  std::vector<std::string> controllers;
  bool isFullScreen = false;
  bool showStats = false;
  bool showDisplays = false;
  bool showWindows = false;
  bool showQuality = false;
  std::string statsText;
  std::optional<std::string> notice;
  std::optional<std::string> untyped;  // characters the host could not type
  int displayChanges = 0;

  bool operator==(const ControlsInput&) const = default;
  bool has(const std::string& feature) const { return features.count(feature) > 0; }
  std::size_t displayCount() const { return displays ? displays->displays.size() : 0; }
};

// What a control does when used; the widget hands it to the dispatcher.
enum class Action {
  none,
  toggleDisplays,
  toggleWindows,
  toggleQuality,
  toggleStats,
  sound,
  microphone,
  dataSaver,
  reduce,
  magnify,
  wholeDisplay,
  windowsKey,
  captureMouse,
  leaveFullScreen,
  stow,
  disconnect,
};

struct ControlItem {
  enum class Kind { button, toggle, divider, spacer, nameBlock, micBadge, indicator, moreMenu };
  Kind kind = Kind::button;
  std::string title;   // help text of strip buttons; the label of toolbar items
  std::string symbol;  // icon name, bundled as ":/controls/<symbol>.svg"
  bool on = false;
  bool enabled = true;
  bool destructive = false;
  bool accent = false;  // the controllers indicator: the host takes them
  std::string help;
  Action action = Action::none;

  bool operator==(const ControlItem&) const = default;
};

inline constexpr const char* separator = " \u00B7 ";
inline constexpr double stripHeight = 40;
inline constexpr double badgeSeconds = 1.8;
inline constexpr double noticeSeconds = 2.6;
inline constexpr double qualityDebounceSeconds = 0.25;

// Session screen.
double pictureAspect(const std::optional<zuzoze::StreamDescription>& stream);
std::optional<double> navigatorAspect(const std::optional<zuzoze::StreamDescription>& stream);
QRectF pictureRect(QSizeF content, bool fullScreen, double aspect);
std::string subtitle(const ControlsInput& in);
std::string magnification(double scale);  // "2.5×"

struct Overlays {
  bool stats = false;
  bool displaysCard = false;
  bool qualityCard = false;
  bool windowsCard = false;
  bool navigator = false;
  bool badge = false;
  bool notice = false;
  bool untyped = false;
};
Overlays overlays(const ControlsInput& in, int shownDisplayChange);

// The kept notice of the characters the host could not type: which, and what the user can do.
std::string untypedNotice(const std::string& characters, bool hostTakesPastes);

// Clears the session's notice 2.6 s after it was last set to a new text.
class NoticeTimer {
 public:
  NoticeTimer(std::shared_ptr<PlimClock> clock, std::function<std::optional<std::string>()> current,
              std::function<void()> clear);
  void noticeChanged(const std::optional<std::string>& notice);
  // The screen went away: a notice still shown goes at once.
  void screenGone();

 private:
  void fire();
  std::shared_ptr<PlimClock> clock_;
  std::function<std::optional<std::string>()> current_;
  std::function<void()> clear_;
  std::optional<std::string> kept_;
  std::unique_ptr<PlimTimer> timer_;
};

// Keeps the display-change badge up 1.8 s after each display change.
class BadgeTimer {
 public:
  explicit BadgeTimer(std::shared_ptr<PlimClock> clock, std::function<void()> changed = {});
  // Called when the overlays appear and whenever the session's count changes.
  void displayChangesChanged(int displayChanges);
  int shown() const { return shown_; }

 private:
  std::shared_ptr<PlimClock> clock_;
  std::function<void()> changed_;
  int shown_ = 0;
  std::unique_ptr<PlimTimer> timer_;
};

// Full-screen strip.
std::string stripPlace(const ControlsInput& in);
std::vector<ControlItem> stripItems(const ControlsInput& in);

// Session toolbar.
std::vector<ControlItem> toolbarItems(const ControlsInput& in);

// Quality card.
struct QualityCardState {
  bool chosenBitrate = false;
  double bitrateStep = 0;
  double scaleStep = 0;

  static QualityCardState initial(const zuzoze::StreamQuality& stored);
  std::int64_t bitrate() const;
  double scale() const;
  zuzoze::StreamQuality asked() const;
  std::string bitrateText() const;
  std::string scaleText() const;  // "75 %"
  // Where the bitrate slider stands and what it says: with "Automatic", what the host aims for.
  struct Shown {
    int step = 0;
    std::string text;
  };
  Shown shownBitrate(const std::optional<zuzoze::StreamDescription>& stream) const;
};

struct QualityCardInput {
  std::set<std::string> features;
  bool dataSaver = false;  // the user default
  std::optional<zuzoze::StreamDescription> stream;
  std::optional<std::pair<double, double>> arriving;  // fps, kbit/s

  bool dataSaverOn() const { return dataSaver && features.count("dataSaver"); }
  bool slidersActive() const { return features.count("quality") && !dataSaverOn(); }
};

std::string qualityNowLine(const QualityCardInput& in);
std::string qualityFootnote(const QualityCardInput& in);

struct QualityRow {
  std::string label;
  std::string control;  // the toggle's text, or empty
  bool enabled = true;
};
std::vector<QualityRow> qualityRows(const QualityCardInput& in);

// The card's live state with its debounced request to the session.
class QualityCard {
 public:
  // `settings` reads the stored quality (PlimSettings::quality()) whenever the card needs it.
  QualityCard(std::shared_ptr<PlimClock> clock, std::function<zuzoze::StreamQuality()> settings,
              std::function<void(const zuzoze::StreamQuality&)> ask);
  const QualityCardState& state() const { return state_; }
  void setChosenBitrate(bool chosen, const std::optional<zuzoze::StreamDescription>& stream);
  void setBitrateStep(double step);
  void setScaleStep(double step);

 private:
  void changed(const zuzoze::StreamQuality& before);
  std::shared_ptr<PlimClock> clock_;
  std::function<zuzoze::StreamQuality()> settings_;
  std::function<void(const zuzoze::StreamQuality&)> ask_;
  QualityCardState state_;
  // Outlives the card: a change made just before closing is still asked for.
  std::shared_ptr<std::unique_ptr<PlimTimer>> asking_ = std::make_shared<std::unique_ptr<PlimTimer>>();
};

}  // namespace vzclient::controls
