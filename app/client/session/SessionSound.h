#pragma once
// The session's sound decision: the host's sound plays here when the user's setting wants it,
// the host offers it and the session is not put away; the microphone records when the user
// turned it on, the host takes it and the session is not put away. It tells the host each
// change of either wish once, and runs the `PlimSound` that plays and records.
//
// Threads: main thread; the link's reader thread pushes the host's sound packets into the
// sound's receiver, and the microphone's packets leave from the sound's own queue (PlimSound).
// Ownership: the session's. It calls the core and its sound.
#include <memory>

#include "app/client/devices/PlimSound.h"
#include "app/client/session/SessionCore.h"

namespace vzclient {

class SessionSound {
 public:
  SessionSound(SessionCore& core, std::unique_ptr<PlimSound> sound);

  // Microphone packets go to the link as datagrams from now on.
  void start();
  // Silences both ends and sends nothing more.
  void stop();
  // Decides again after the welcome, the setting, the microphone wish or the put-away state changed.
  void apply();
  // The user's microphone switch; on only where the host takes the microphone.
  void setMic(bool on);

  bool soundOn() const { return soundOn_; }
  bool micOn() const { return micOn_; }
  PlimSound& sound() { return *sound_; }
  const PlimSound& sound() const { return *sound_; }

 private:
  SessionCore& core_;
  const std::unique_ptr<PlimSound> sound_;
  bool soundOn_ = false;
  bool micOn_ = false;
  bool audioSent_ = false;  // the last "audio" wish sent
  bool micSent_ = false;    // the last "mic" wish sent
  bool micWanted_ = false;
};

}  // namespace vzclient
