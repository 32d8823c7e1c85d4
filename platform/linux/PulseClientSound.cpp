// PulseAudio behind platform/ClientSound.h: the client's playback and microphone.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/ClientSound.h"
#include "platform/linux/PulseContext.h"

namespace platform {
using namespace pulse;
namespace {

class PulseOutput final : public SoundOutputStream {
 public:
  PulseOutput(int channels, Pull pull) : pulse_("vuzorud sound"), channels_(channels), pull_(std::move(pull)) {
    PulseContext::Lock lock(pulse_);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, static_cast<std::uint8_t>(channels)};
    stream_ = pa_stream_new(pulse_.context(), "host sound", &spec, nullptr);
    if (!stream_) throw SoundFailure("sound server: " + pulse_.error());
    pa_stream_set_state_callback(stream_, &PulseOutput::onState, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::onWrite, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(40000, &spec));
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
    attr.prebuf = 0;  // start at once; the pull gives silence until sound arrives
    if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0 ||
        !awaitReady(pulse_, stream_)) {
      std::string why = pulse_.error();
      releaseStream(stream_, false);
      lock.unlock();
      throw SoundFailure("sound server: " + why);
    }
  }
  ~PulseOutput() override { stop(); }
  void stop() override {
    PulseContext::Lock lock(pulse_);
    releaseStream(stream_, true);
  }

 private:
  static void onState(pa_stream*, void* p) { static_cast<PulseOutput*>(p)->pulse_.signal(); }
  static void onWrite(pa_stream* s, size_t bytes, void* p) {
    auto* self = static_cast<PulseOutput*>(p);
    const size_t frameBytes = sizeof(float) * static_cast<size_t>(self->channels_);
    while (bytes >= frameBytes) {
      void* buf = nullptr;
      size_t n = bytes;
      if (pa_stream_begin_write(s, &buf, &n) < 0 || !buf || n < frameBytes) return;
      int frames = static_cast<int>(n / frameBytes);
      self->render(static_cast<float*>(buf), frames);
      pa_stream_write(s, buf, static_cast<size_t>(frames) * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
      bytes -= static_cast<size_t>(frames) * frameBytes;
    }
  }
  // Pulls into one buffer per channel, then interleaves into the server's buffer.
  void render(float* out, int frames) {
    const auto c = static_cast<size_t>(channels_);
    const auto f = static_cast<size_t>(frames);
    if (planes_.size() < c * f) planes_.resize(c * f);
    std::vector<std::span<float>> spans;
    for (size_t i = 0; i < c; ++i) spans.emplace_back(planes_.data() + i * f, f);
    pull_(spans, frames);
    for (size_t k = 0; k < f; ++k)
      for (size_t i = 0; i < c; ++i) out[k * c + i] = planes_[i * f + k];
  }

  PulseContext pulse_;
  int channels_;
  Pull pull_;
  std::vector<float> planes_;  // the server's thread only
  pa_stream* stream_ = nullptr;
};

class PulseInput final : public SoundInputStream {
 public:
  explicit PulseInput(OnSamples onSamples) : pulse_("vuzorud microphone"), onSamples_(std::move(onSamples)) {
    PulseContext::Lock lock(pulse_);
    struct Source {
      PulseContext* pulse;
      bool found = false;
    } source{&pulse_};
    pulse_.await(pa_context_get_source_info_by_name(
        pulse_.context(), "@DEFAULT_SOURCE@",
        [](pa_context*, const pa_source_info* info, int eol, void* p) {
          auto* s = static_cast<Source*>(p);
          if (!eol && info && info->sample_spec.channels > 0 && info->sample_spec.rate > 0) s->found = true;
          if (eol) s->pulse->signal();
        },
        &source));
    if (!source.found) throw SoundFailure("no microphone");
    // The server converts whatever the device delivers to mono at 48 kHz.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    stream_ = pa_stream_new(pulse_.context(), "microphone", &spec, nullptr);
    if (!stream_) throw SoundFailure("sound server: " + pulse_.error());
    pa_stream_set_state_callback(stream_, &PulseInput::onState, this);
    pa_stream_set_read_callback(stream_, &PulseInput::onRead, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
    if (pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0 ||
        !awaitReady(pulse_, stream_)) {
      std::string why = pulse_.error();
      releaseStream(stream_, false);
      lock.unlock();
      throw SoundFailure("sound server: " + why);
    }
    running_ = true;
  }
  ~PulseInput() override { stop(); }
  void stop() override {
    PulseContext::Lock lock(pulse_);
    running_ = false;
    releaseStream(stream_, true);
  }

 private:
  static void onState(pa_stream*, void* p) { static_cast<PulseInput*>(p)->pulse_.signal(); }
  static void onRead(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<PulseInput*>(p);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      const auto frames = bytes / sizeof(float);
      if (self->running_ && self->onSamples_) {
        if (data) {
          self->onSamples_(std::span<const float>(static_cast<const float*>(data), frames));
        } else {  // a hole in the stream: silence
          self->silence_.assign(frames, 0.0f);
          self->onSamples_(self->silence_);
        }
      }
      pa_stream_drop(s);
    }
  }

  PulseContext pulse_;
  OnSamples onSamples_;
  std::vector<float> silence_;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> running_{false};
};

}  // namespace

std::unique_ptr<SoundOutputStream> SoundOutputStream::start(int channels, Pull pull) {
  return std::make_unique<PulseOutput>(channels, std::move(pull));
}

std::unique_ptr<SoundInputStream> SoundInputStream::start(OnSamples onSamples) {
  return std::make_unique<PulseInput>(std::move(onSamples));
}

}  // namespace platform
