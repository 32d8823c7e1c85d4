// PulseAudio behind platform/Sound.h: one threaded main loop and context per object.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/Sound.h"
#include "platform/linux/PulseContext.h"

namespace platform {
using namespace pulse;
namespace {

struct Listing {
  PulseContext* pulse;
  std::vector<SoundOutput> outputs;
  std::string defaultSink;
  std::vector<std::string> names;
};

}  // namespace

std::vector<SoundOutput> soundOutputs() {
  try {
    PulseContext pulse("vuzorud sound devices");
    Listing l{&pulse, {}, {}, {}};
    PulseContext::Lock lock(pulse);
    pulse.await(pa_context_get_server_info(
        pulse.context(),
        [](pa_context*, const pa_server_info* info, void* p) {
          auto* l = static_cast<Listing*>(p);
          if (info && info->default_sink_name) l->defaultSink = info->default_sink_name;
          l->pulse->signal();
        },
        &l));
    pulse.await(pa_context_get_sink_info_list(
        pulse.context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* p) {
          auto* l = static_cast<Listing*>(p);
          if (eol || !info) {
            l->pulse->signal();
            return;
          }
          if (info->sample_spec.channels < 1) return;  // an output without channels is no output
          SoundOutput o;
          o.id = info->index;
          o.name = info->description ? info->description : "";
          o.isVirtual = !(info->flags & PA_SINK_HARDWARE);
          l->outputs.push_back(o);
          l->names.push_back(info->name ? info->name : "");
        },
        &l));
    for (size_t i = 0; i < l.outputs.size(); ++i)
      l.outputs[i].isDefault = !l.defaultSink.empty() && l.names[i] == l.defaultSink;
    return l.outputs;
  } catch (const SoundFailure&) {
    return {};
  }
}

namespace {

class PulseCapture final : public SoundCapture {
 public:
  PulseCapture(OnBlock onBlock, OnEnded onEnded)
      : pulse_("vuzorud computer sound"), onBlock_(std::move(onBlock)), onEnded_(std::move(onEnded)) {
    PulseContext::Lock lock(pulse_);
    struct Monitor {
      PulseContext* pulse;
      bool found = false;
      pa_sample_spec spec{};
      pa_channel_map map{};
    } m{&pulse_};
    pulse_.await(pa_context_get_source_info_by_name(
        pulse_.context(), "@DEFAULT_MONITOR@",
        [](pa_context*, const pa_source_info* info, int eol, void* p) {
          auto* m = static_cast<Monitor*>(p);
          if (!eol && info) {
            m->found = true;
            m->spec = info->sample_spec;
            m->map = info->channel_map;
          }
          if (eol) m->pulse->signal();
        },
        &m));
    if (!m.found) throw SoundFailure("sound server: no default output to capture");
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, m.spec.channels};
    channels_ = m.spec.channels;
    stream_ = pa_stream_new(pulse_.context(), "computer sound", &spec, &m.map);
    if (!stream_) throw SoundFailure("sound server: " + pulse_.error());
    pa_stream_set_state_callback(stream_, &PulseCapture::onState, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::onRead, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0 ||
        !awaitReady(pulse_, stream_))
      fail(lock);
    running_ = true;
  }
  ~PulseCapture() override { stop(); }

  void stop() override {
    PulseContext::Lock lock(pulse_);
    running_ = false;
    releaseStream(stream_, true);
  }

 private:
  [[noreturn]] void fail(PulseContext::Lock& lock) {
    std::string why = pulse_.error();
    releaseStream(stream_, false);
    lock.unlock();
    throw SoundFailure("sound server: " + why);
  }
  static void onState(pa_stream* s, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    auto st = pa_stream_get_state(s);
    if (self->running_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      self->running_ = false;
      if (self->onEnded_) self->onEnded_(st == PA_STREAM_FAILED ? self->pulse_.error() : "the output went away");
    }
    self->pulse_.signal();
  }
  static void onRead(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (self->running_ && self->onBlock_) {
        SoundBlock b;
        b.format = SoundBlock::Format::float32;
        b.channels = self->channels_;
        b.frames = static_cast<int>(bytes / (sizeof(float) * static_cast<size_t>(self->channels_)));
        b.interleaved = true;
        b.buffers = {data};  // a hole in the stream arrives as null data: silence
        self->onBlock_(b);
      }
      pa_stream_drop(s);
    }
  }

  PulseContext pulse_;
  OnBlock onBlock_;
  OnEnded onEnded_;
  pa_stream* stream_ = nullptr;
  int channels_ = 2;
  std::atomic<bool> running_{false};
};

class PulsePlayback final : public SoundPlayback {
 public:
  PulsePlayback(const SoundOutput& output, Pull pull) : pulse_("vuzorud microphone"), pull_(std::move(pull)) {
    PulseContext::Lock lock(pulse_);
    struct Sink {
      PulseContext* pulse;
      std::string name;
    } sink{&pulse_, {}};
    pulse_.await(pa_context_get_sink_info_by_index(
        pulse_.context(), output.id,
        [](pa_context*, const pa_sink_info* info, int eol, void* p) {
          auto* s = static_cast<Sink*>(p);
          if (!eol && info && info->name) s->name = info->name;
          if (eol) s->pulse->signal();
        },
        &sink));
    auto refuse = [&](const std::string& status) {
      releaseStream(stream_, false);
      lock.unlock();
      throw SoundFailure("cannot play into " + output.name + " (" + status + ")");
    };
    if (sink.name.empty()) refuse("no such output");
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    stream_ = pa_stream_new(pulse_.context(), "client microphone", &spec, nullptr);
    if (!stream_) refuse(pulse_.error());
    pa_stream_set_state_callback(stream_, &PulsePlayback::onState, this);
    pa_stream_set_write_callback(stream_, &PulsePlayback::onWrite, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(40000, &spec));
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
    attr.prebuf = 0;  // start at once; the pull fills silence while nothing arrives
    if (pa_stream_connect_playback(stream_, sink.name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0 ||
        !awaitReady(pulse_, stream_))
      refuse(pulse_.error());
  }
  ~PulsePlayback() override { stop(); }

  void stop() override {
    PulseContext::Lock lock(pulse_);
    releaseStream(stream_, true);
  }

 private:
  static void onState(pa_stream*, void* p) { static_cast<PulsePlayback*>(p)->pulse_.signal(); }
  static void onWrite(pa_stream* s, size_t bytes, void* p) {
    auto* self = static_cast<PulsePlayback*>(p);
    while (bytes >= sizeof(float)) {
      void* buf = nullptr;
      size_t n = bytes;
      if (pa_stream_begin_write(s, &buf, &n) < 0 || !buf || n < sizeof(float)) return;
      int frames = static_cast<int>(n / sizeof(float));
      self->pull_(static_cast<float*>(buf), frames);
      pa_stream_write(s, buf, static_cast<size_t>(frames) * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
      bytes -= static_cast<size_t>(frames) * sizeof(float);
    }
  }

  PulseContext pulse_;
  Pull pull_;
  pa_stream* stream_ = nullptr;
};

}  // namespace

std::unique_ptr<SoundCapture> SoundCapture::start(OnBlock onBlock, OnEnded onEnded) {
  return std::make_unique<PulseCapture>(std::move(onBlock), std::move(onEnded));
}

std::unique_ptr<SoundPlayback> SoundPlayback::start(const SoundOutput& output, Pull pull) {
  return std::make_unique<PulsePlayback>(output, std::move(pull));
}

}  // namespace platform
