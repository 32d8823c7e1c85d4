#include "app/client/devices/PlimSound.h"

#include <algorithm>
#include <cmath>

#include "app/client/common/PlimLog.h"
#include "kit/media/SoundSender.h"

namespace vzclient {

PlimSound::Devices PlimSound::Devices::system() {
  return {[](int channels, platform::SoundOutputStream::Pull pull) {
            return platform::SoundOutputStream::start(channels, std::move(pull));
          },
          [](platform::SoundInputStream::OnSamples onSamples) {
            return platform::SoundInputStream::start(std::move(onSamples));
          }};
}

PlimSound::PlimSound(Devices devices)
    : devices_(std::move(devices)), receiver_(std::make_shared<zuzoze::SoundReceiver>(2)) {}

PlimSound::~PlimSound() { stopEngine(); }

void PlimSound::update(bool play, bool record) {
  if (play == playing_ && record == recording_) return;
  stopEngine();
  if (!play) {
    receiver_->reset();
    playing_ = false;
    recording_ = record;
    if (!record) return;
  } else {
    playing_ = true;
    recording_ = record;
  }
  try {
    start(play, record);
    PlimLog::line(std::string("sound: ") + (play ? "playing" : "not playing") + ", microphone " +
                  (record ? "on" : "off"));
  } catch (const std::exception& e) {
    PlimLog::line(std::string("sound: could not start (") + e.what() + ")");
    stopEngine();
    playing_ = false;
    recording_ = false;
  }
}

void PlimSound::stopEngine() {
  if (input_) input_->stop();
  if (output_) output_->stop();
  input_.reset();
  output_.reset();
}

void PlimSound::start(bool play, bool record) {
  if (play) {
    output_ = devices_.output(2, [receiver = receiver_](std::span<const std::span<float>> channels, int frames) {
      receiver->pull(frames, channels);
    });
  }
  if (record) {
    // The sender, the queue and `send` as they are now belong to this recording.
    auto sender = std::make_shared<zuzoze::SoundSender>(zuzoze::SoundPacket::Source::microphone, 1,
                                                        zuzoze::SoundFormat::micBitrate);
    auto queue = micQueue_;
    auto sendNow = send;
    input_ = devices_.input([sender, queue, sendNow](std::span<const float> samples) {
      zuzoze::Samples pcm(samples.size());
      for (std::size_t i = 0; i < samples.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(std::clamp(std::lround(samples[i] * 32767.0f), -32768L, 32767L));
      queue->async([sender, sendNow, pcm = std::move(pcm)] {
        for (auto& packet : sender->push(pcm))
          if (sendNow) sendNow(std::move(packet));
      });
    });
  }
}

}  // namespace vzclient
