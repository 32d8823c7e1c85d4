#pragma once
// A client session's sound: plays the host's computer sound (packets pushed into
// `receiver` from the link's thread) through the default output, and records the
// default input as Opus microphone packets handed to `send`.
//
// Threads: `update` and the flags on the main thread; the output pulls on the
// sound server's thread; the microphone is encoded and sent in order on the
// serial queue "vuzorud.mic", so `send` must take calls from there.
#include <functional>
#include <memory>
#include <mutex>

#include "app/client/common/SerialQueue.h"
#include "kit/media/SoundReceiver.h"
#include "platform/ClientSound.h"

namespace vzclient {

class PlimSound {
 public:
  // How the streams are made; the platform's PulseAudio streams by default.
  struct Devices {
    std::function<std::unique_ptr<platform::SoundOutputStream>(int channels, platform::SoundOutputStream::Pull)>
        output;
    std::function<std::unique_ptr<platform::SoundInputStream>(platform::SoundInputStream::OnSamples)> input;
    static Devices system();
  };

  explicit PlimSound(Devices devices = Devices::system());
  ~PlimSound();
  PlimSound(const PlimSound&) = delete;
  PlimSound& operator=(const PlimSound&) = delete;

  const std::shared_ptr<zuzoze::SoundReceiver>& receiver() const { return receiver_; }
  // Taken when the microphone starts; a later change reaches the next start.
  std::function<void(zuzoze::Bytes)> send;

  bool playing() const { return playing_; }
  bool recording() const { return recording_; }
  void update(bool play, bool record);

 private:
  void start(bool play, bool record);
  void stopEngine();

  Devices devices_;
  std::shared_ptr<zuzoze::SoundReceiver> receiver_;
  std::unique_ptr<platform::SoundOutputStream> output_;
  std::unique_ptr<platform::SoundInputStream> input_;
  bool playing_ = false;
  bool recording_ = false;
  std::shared_ptr<SerialQueue> micQueue_ = std::make_shared<SerialQueue>("vuzorud.mic");
};

}  // namespace vzclient
