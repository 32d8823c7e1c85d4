#include "app/client/ui/PlimCommands.h"

#include <QActionGroup>

#include "app/client/controls/SessionSeam.h"
#include "app/client/store/PlimSettings.h"
#include "kit/input/DesktopKeys.h"
#include "kit/protocol/Feature.h"
#include "kit/protocol/StreamQuality.h"

namespace vzclient {

using namespace zuzoze;

PlimCommands::PlimCommands(PlimModel& model, QWidget* parent) : QMenu("Session", parent), model_(&model) {
  auto session = [this] { return model_ ? model_->session() : nullptr; };
  auto item = [this](const QString& title, std::function<void()> act, QKeySequence keys = {}) {
    auto* a = addAction(title);
    if (!keys.isEmpty()) a->setShortcut(keys);
    // The model's state decides the tick, not the click (a switch without a session stays off).
    connect(a, &QAction::triggered, this, [self = QPointer(this), act = std::move(act)] {
      act();
      if (self) self->refresh();  // a command may end the window and its menu
    });
    return a;
  };
  // The commands the model carries out, as the local shortcuts do.
  auto command = [this](PlimCommand c) {
    return [this, c] {
      if (model_) model_->perform(c);
    };
  };
  // The session actions the controls also offer.
  auto onSession = [session](controls::Action a) {
    return [session, a] {
      if (auto s = session()) controls::performOnSession(a, *s);
    };
  };
  auto chord = [](PlimCommand c) {
    return QKeySequence::fromString(QString::fromStdString(DesktopKeys::chordText(c)), QKeySequence::PortableText);
  };

  fullScreen_ = item("Full Screen", command(PlimCommand::toggleFullscreen), chord(PlimCommand::toggleFullscreen));
  captureMouse_ = item("Capture Mouse", [this] {
    if (auto* v = model_ ? model_->targetView() : nullptr) v->setCaptured(!v->captured(), false);
  }, chord(PlimCommand::toggleMouseCapture));
  item("System Shortcuts to the Host", command(PlimCommand::toggleSystemKeys), chord(PlimCommand::toggleSystemKeys));
  addSeparator();
  item("Next Display", command(PlimCommand::nextDisplay), chord(PlimCommand::nextDisplay));
  item("Previous Display", command(PlimCommand::previousDisplay), chord(PlimCommand::previousDisplay));
  item("Magnify", onSession(controls::Action::magnify));
  item("Reduce", onSession(controls::Action::reduce));
  item("Whole Display", onSession(controls::Action::wholeDisplay));
  pinch_ = item("Pinch Magnifies On or Off", [session] {
    if (auto s = session()) s->picture().setPinchMagnifies(!s->picture().pinchMagnifies());
  });
  swipes_ = item("Swipes to the Host On or Off", [session] {
    if (auto s = session()) s->input().setSwipesToHost(!s->input().swipesToHost());
  });
  dataSaver_ = item("Data Saver On or Off", onSession(controls::Action::dataSaver));
  auto* rates = addMenu("Frame Rate");
  for (auto rate : FrameRates::choices) {
    auto* a = rates->addAction(QString::number(rate) + " fps");
    rates_.emplace_back(a, rate);
    connect(a, &QAction::triggered, this, [this, session, rate] {
      if (auto s = session()) s->setFrameRate(rate);
      refresh();
    });
  }
  hdr_ = item("HDR On or Off", [session] {
    if (auto s = session()) s->setHDR(!PlimSettings::flag("hdr"));
  });
  fullColour_ = item("Full Colour (4:4:4) On or Off", [session] {
    if (auto s = session()) s->setFullColour(!PlimSettings::fullColour());
  });
  item(QString::fromUtf8("Picture Quality…"), [this] {
    if (model_) model_->cards().setShowQuality(!model_->cards().showQuality());
  });
  addSeparator();
  windowsKey_ = item("Send Windows Key", onSession(controls::Action::windowsKey));
  item("Send Ctrl+Alt+Del", [session] {
    if (auto s = session()) s->input().sendCtrlAltDel();
  });
  auto* keys = macKeys_ = addMenu("Mac Keys");
  for (auto mapping : zuzoze::allKeyMappings) {
    auto* a = keys->addAction(QString::fromStdString(PlimSession::keyMappingTitle(mapping)));
    mappings_.emplace_back(a, mapping);
    connect(a, &QAction::triggered, this, [this, session, m = mapping] {
      if (auto s = session()) s->setKeyMapping(m);
      refresh();
    });
  }
  virtualDisplay_ = item("Display Sized to This Window", [session] {
    auto s = session();
    if (s && s->core().hostHas(Feature::virtualDisplay)) s->setVirtualDisplay(!s->displays().virtualDisplayWanted());
  });
  item("Other Displays in Windows of Their Own", [this] {
    if (model_) model_->extras().toggleAll();
  });
  item(QString::fromUtf8("Displays…"), command(PlimCommand::toggleDisplays), chord(PlimCommand::toggleDisplays));
  windows_ =
      item(QString::fromUtf8("Windows…"), command(PlimCommand::toggleWindows), chord(PlimCommand::toggleWindows));
  stats_ = item("Statistics", command(PlimCommand::toggleStats), chord(PlimCommand::toggleStats));
  addSeparator();
  item("Put Away in the Corner", command(PlimCommand::stow), chord(PlimCommand::stow));
  item("Disconnect", command(PlimCommand::disconnect), chord(PlimCommand::disconnect));

  // The switches show their state: a tick where on, a dot at the choice made.
  for (auto* a : {fullScreen_, captureMouse_, pinch_, swipes_, dataSaver_, hdr_, fullColour_, stats_}) a->setCheckable(true);
  for (auto* choices : {rates, keys}) {
    auto* group = new QActionGroup(choices);
    for (auto* a : choices->actions()) {
      a->setCheckable(true);
      group->addAction(a);
    }
  }
  connect(this, &QMenu::aboutToShow, this, &PlimCommands::refresh);
  refresh();
}

void PlimCommands::refresh() {
  auto s = model_ ? model_->session() : nullptr;
  const bool virtualOffered = s && s->core().hostHas(Feature::virtualDisplay);
  virtualDisplay_->setEnabled(virtualOffered);
  virtualDisplay_->setText(s && s->displays().virtualDisplayWanted() ? "Use the Host's Own Displays"
                                                          : "Display Sized to This Window");
  windows_->setEnabled(s && s->core().hostHas(Feature::windowList));
  // This keyboard's keys cross over only to a Mac host; only a Windows host has a Windows key.
  const auto platform = s ? s->core().hostPlatform() : std::nullopt;
  macKeys_->menuAction()->setVisible(platform == "macos");
  windowsKey_->setVisible(platform == "windows");
  auto* view = model_ ? model_->targetView() : nullptr;
  fullScreen_->setChecked(model_ && model_->isFullScreen());
  captureMouse_->setChecked(view && view->captured());
  pinch_->setChecked(s && s->picture().pinchMagnifies());
  swipes_->setChecked(s && s->input().swipesToHost());
  dataSaver_->setChecked(PlimSettings::flag("dataSaver"));
  hdr_->setChecked(PlimSettings::flag("hdr"));
  fullColour_->setChecked(PlimSettings::fullColour());
  stats_->setChecked(model_ && model_->cards().showStats());
  for (auto& [a, rate] : rates_) a->setChecked(rate == PlimSettings::frameRate());
  for (auto& [a, mapping] : mappings_) a->setChecked(s && mapping == s->input().keyMapping());
}

QAction* PlimCommands::action(const QString& title) const {
  for (auto* a : findChildren<QAction*>())
    if (a->text() == title) return a;
  return nullptr;
}

}  // namespace vzclient
