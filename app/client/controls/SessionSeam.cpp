#include "app/client/controls/SessionSeam.h"

#include "app/client/model/PlimModel.h"
#include "app/client/session/PlimSession.h"
#include "app/client/store/PlimSettings.h"
#include "base/ThreadRole.h"

namespace vzclient::controls {

ControlsInput controlsInput(const PlimSession& session) {
  VZ_MAIN_THREAD();
  ControlsInput in;
  in.hostName = session.hostName();
  in.features = session.core().hostFeatures();
  in.displays = session.displays().list();
  in.path = session.path();
  in.stream = session.picture().stream();
  in.zoomScale = session.picture().zoom().scale;
  in.dataSaver = PlimSettings::flag("dataSaver");
  in.soundOn = session.sound().soundOn();
  in.micOn = session.sound().micOn();
  in.hostTakesPictureChoices = session.hostTakesPictureChoices();
  in.platform = session.core().hostPlatform();
  in.keyMapping = session.input().keyMapping();
  in.controllers = session.controllers();
  in.statsText = session.ticker().statsText();
  in.notice = session.core().notice();
  in.untyped = session.core().untyped();
  in.displayChanges = session.displays().displayChanges();
  return in;
}

bool performOnSession(Action action, PlimSession& session) {
  VZ_MAIN_THREAD();
  switch (action) {
    case Action::sound:
      UserDefaults::standard().set("sound", !session.sound().soundOn());
      session.sound().apply();
      return true;
    case Action::microphone:
      session.sound().setMic(!session.sound().micOn());
      return true;
    case Action::dataSaver:
      session.setDataSaver(!PlimSettings::flag("dataSaver"));
      return true;
    case Action::reduce:
      session.picture().setZoom(session.picture().zoom().pinched(2.0 / 3.0, 0.5, 0.5));
      return true;
    case Action::magnify:
      session.picture().setZoom(session.picture().zoom().pinched(1.5, 0.5, 0.5));
      return true;
    case Action::wholeDisplay:
      session.picture().setZoom(zuzoze::ViewZoom{1, 0, 0});
      return true;
    case Action::windowsKey:
      session.input().sendWindowsKey();
      return true;
    default:
      return false;
  }
}

ControlsInput controlsInput(const PlimModel& model, const PlimSession& session) {
  VZ_MAIN_THREAD();
  auto in = controlsInput(session);
  in.isFullScreen = model.isFullScreen();
  in.showStats = model.cards().showStats();
  in.showDisplays = model.cards().showDisplays();
  in.showWindows = model.cards().showWindows();
  in.showQuality = model.cards().showQuality();
  return in;
}

void perform(Action action, PlimModel& model, PlimSession& session) {
  VZ_MAIN_THREAD();
  if (performOnSession(action, session)) return;
  switch (action) {
    case Action::toggleDisplays: model.cards().setShowDisplays(!model.cards().showDisplays()); break;
    case Action::toggleWindows: model.cards().setShowWindows(!model.cards().showWindows()); break;
    case Action::toggleQuality: model.cards().setShowQuality(!model.cards().showQuality()); break;
    case Action::toggleStats: model.perform(zuzoze::PlimCommand::toggleStats); break;
    case Action::captureMouse:
      if (auto* view = model.targetView()) view->setCaptured(!view->captured(), false);
      break;
    case Action::leaveFullScreen: model.perform(zuzoze::PlimCommand::toggleFullscreen); break;
    case Action::stow: model.perform(zuzoze::PlimCommand::stow); break;
    case Action::disconnect: model.perform(zuzoze::PlimCommand::disconnect); break;
    default: break;
  }
}

}  // namespace vzclient::controls
