#include "app/client/session/SessionSound.h"

#include "app/client/store/PlimSettings.h"
#include "kit/protocol/Feature.h"

namespace vzclient {

using namespace zuzoze;

SessionSound::SessionSound(SessionCore& core, std::unique_ptr<PlimSound> sound)
    : core_(core), sound_(sound ? std::move(sound) : std::make_unique<PlimSound>()) {}

void SessionSound::start() {
  sound_->send = [link = core_.link()](Bytes packet) { link->sendDatagram(std::move(packet)); };
}

void SessionSound::stop() {
  sound_->update(false, false);
  sound_->send = nullptr;
}

void SessionSound::apply() {
  if (!core_.welcome()) return;
  const bool stowed = core_.stowed();
  bool play = PlimSettings::sound() && core_.hostHas(Feature::audio) && !stowed;
  bool record = micWanted_ && core_.hostHas(Feature::mic) && !stowed;
  if (core_.hostHas(Feature::audio) && audioSent_ != play) {
    audioSent_ = play;
    core_.send(ControlMessage::audio(play));
  }
  if (record && core_.hostHas(Feature::mic) && !micSent_) {
    micSent_ = true;
    core_.send(ControlMessage::mic(true));
  }
  sound_->update(play, record);
  if (core_.hostHas(Feature::mic) && !record && micSent_) {
    micSent_ = false;
    core_.send(ControlMessage::mic(false));
  }
  soundOn_ = sound_->playing();
  micOn_ = sound_->recording();
  core_.publish();
}

void SessionSound::setMic(bool on) {
  if (!on) {
    micWanted_ = false;
    apply();
    return;
  }
  if (!core_.hostHas(Feature::mic)) return;
  // Linux asks no permission to record: the sound server's own access rules apply.
  micWanted_ = true;
  apply();
}

}  // namespace vzclient
