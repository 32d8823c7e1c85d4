#pragma once
// Where the controls meet a running session: the snapshot of what they read,
// and the actions that the session, the model or the session view carry out.
//
// Threads: main thread only.
#include "app/client/controls/SessionControls.h"

namespace vzclient {
class PlimModel;
class PlimSession;
}  // namespace vzclient

namespace vzclient::controls {

// The session's part of the snapshot; the model's flags are left at false.
ControlsInput controlsInput(const PlimSession& session);
// The whole snapshot: the session's part and the model's flags.
ControlsInput controlsInput(const PlimModel& model, const PlimSession& session);

// Carries out a session action; false when the action belongs to the model or
// the session view.
bool performOnSession(Action action, PlimSession& session);
// Carries out any action of the strip or the toolbar.
void perform(Action action, PlimModel& model, PlimSession& session);

}  // namespace vzclient::controls
