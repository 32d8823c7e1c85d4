// PulseAudio behind platform/Sound.h: one threaded main loop and context per object.
#include <pulse/pulseaudio.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/Sound.h"
#include "platform/linux/PulseContext.h"
#include "platform/linux/SoundMixer.h"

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

// What the computer plays on its default output, less this process's own playback (the
// client's microphone, when it is played there). While none of this process's streams plays
// there, that is the output's whole monitor, as the output played it. While one does, the
// whole monitor would send it back to the client as an echo: then it is one monitor stream per
// playback stream of another process, mixed here. Those join a stream only once the server has
// told of it, tens of milliseconds after its sound began (more on a busy machine), and lose
// what the server still held of it when it ends, so they serve only while they must. Moving
// streams between outputs or loading modules would change what the user hears, so the server's
// routing is left as it is.
//
// The record stream on the output's whole monitor is the clock: each block it delivers is
// handed on, or answered by a block of the same length mixed from the per-stream monitors,
// which are kept in step all along so that either serves at once. Everything but the
// constructor and stop() runs on the loop's thread.
class PulseCapture final : public SoundCapture {
 public:
  PulseCapture(OnBlock onBlock, OnEnded onEnded)
      : pulse_("vuzorud computer sound"), onBlock_(std::move(onBlock)), onEnded_(std::move(onEnded)) {
    PulseContext::Lock lock(pulse_);
    struct Monitor {
      PulseContext* pulse;
      bool found = false;
      std::uint32_t sink = PA_INVALID_INDEX;
      std::string name;
    } m{&pulse_};
    pulse_.await(pa_context_get_source_info_by_name(
        pulse_.context(), "@DEFAULT_MONITOR@",
        [](pa_context*, const pa_source_info* info, int eol, void* p) {
          auto* m = static_cast<Monitor*>(p);
          if (!eol && info) {
            m->found = true;
            m->sink = info->monitor_of_sink;
            m->name = info->name ? info->name : "";
          }
          if (eol) m->pulse->signal();
        },
        &m));
    if (!m.found || m.sink == PA_INVALID_INDEX) throw SoundFailure("sound server: no default output to capture");
    sink_ = m.sink;
    monitor_ = m.name;
    clock_ = openRecord("computer sound clock", PA_INVALID_INDEX);
    if (!clock_ || !awaitReady(pulse_, clock_)) fail(lock);
    pa_stream_set_state_callback(clock_, &PulseCapture::onClockState, this);
    pa_stream_set_read_callback(clock_, &PulseCapture::onClockRead, this);
    running_ = true;
    // Subscribe before listing, so that no stream that starts in between is missed.
    pa_context_set_subscribe_callback(pulse_.context(), &PulseCapture::onEvent, this);
    pulse_.await(pa_context_subscribe(
        pulse_.context(), PA_SUBSCRIPTION_MASK_SINK_INPUT,
        [](pa_context*, int, void* p) { static_cast<PulseContext*>(p)->signal(); }, &pulse_));
    if (auto* op = pa_context_get_sink_input_info_list(pulse_.context(), &PulseCapture::onInput, this))
      pa_operation_unref(op);
  }
  ~PulseCapture() override { stop(); }

  void stop() override {
    PulseContext::Lock lock(pulse_);
    running_ = false;
    if (pulse_.context()) pa_context_set_subscribe_callback(pulse_.context(), nullptr, nullptr);
    for (auto& [index, tap] : taps_) releaseStream(tap, true);
    taps_.clear();
    own_.clear();
    mixer_.clear();
    releaseStream(clock_, true);
  }

 private:
  static constexpr int kChannels = 2;
  // A stream's samples wait at most this long for the clock before the oldest go.
  static constexpr std::size_t kMaxQueued = kRate / 5 * kChannels;

  // A float stereo record stream on the output's monitor; of one playback stream when
  // `input` names one. Null when the server refuses it.
  pa_stream* openRecord(const char* name, std::uint32_t input) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    pa_stream* s = pa_stream_new(pulse_.context(), name, &spec, nullptr);
    if (!s) return nullptr;
    pa_stream_set_state_callback(s, [](pa_stream*, void* p) { static_cast<PulseContext*>(p)->signal(); }, &pulse_);
    if (input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(s, input) < 0) {
      pa_stream_unref(s);
      return nullptr;
    }
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    // The clock's blocks come every 20 ms. A stream's own sound comes in shorter steps: the
    // server sends it in whole fragments, and what it still holds of a stream that ends is
    // never sent (up to 10 ms of every sound's end with 20 ms fragments on PipeWire).
    const pa_usec_t fragment = input == PA_INVALID_INDEX ? 20000 : 5000;
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment, &spec));
    if (pa_stream_connect_record(s, monitor_.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
      pa_stream_unref(s);
      return nullptr;
    }
    return s;
  }

  [[noreturn]] void fail(PulseContext::Lock& lock) {
    std::string why = pulse_.error();
    releaseStream(clock_, clock_ != nullptr);
    lock.unlock();
    throw SoundFailure("sound server: " + why);
  }

  static void onEvent(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    if (!self->running_ || (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->own_.erase(index);
      self->drop(index);
      return;
    }
    // A new stream, or one that changed (it may have moved to or from the output).
    if (auto* op = pa_context_get_sink_input_info(c, index, &PulseCapture::onInput, self)) pa_operation_unref(op);
  }

  static void onInput(pa_context*, const pa_sink_input_info* info, int eol, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    if (eol || !info || !self->running_) return;
    if (info->sink == self->sink_ && ownStream(info))
      self->own_.insert(info->index);
    else
      self->own_.erase(info->index);
    const bool wanted = info->sink == self->sink_ && !ownStream(info);
    const bool tapped = self->taps_.count(info->index) > 0;
    if (wanted && !tapped) {
      pa_stream* s = self->openRecord("computer sound", info->index);
      if (!s) return;  // the stream went away meanwhile
      pa_stream_set_read_callback(s, &PulseCapture::onTapRead, self);
      self->taps_[info->index] = s;
      self->mixer_.add(info->index);
    } else if (!wanted && tapped) {
      self->drop(info->index);
    }
  }

  static bool ownStream(const pa_sink_input_info* info) {
    const char* pid = info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    return pid && std::to_string(getpid()) == pid;
  }

  // The stream has gone or left the output: what it played there before is still mixed in,
  // once it is the clock's turn, whatever the server had sent of it.
  void drop(std::uint32_t index) {
    auto it = taps_.find(index);
    if (it == taps_.end()) return;
    read(index, it->second);
    releaseStream(it->second, true);
    taps_.erase(it);
    mixer_.end(index);
  }

  void read(std::uint32_t index, pa_stream* s) {
    readAll(s, [&](const float* f, size_t n) { mixer_.push(index, f, n); });
  }

  // Reads what a stream has; a hole (null data) reads as silence.
  template <typename Each>
  static void readAll(pa_stream* s, Each each) {
    const void* data = nullptr;
    size_t bytes = 0;
    for (size_t readable; (readable = pa_stream_readable_size(s)) > 0 && readable != static_cast<size_t>(-1);) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      each(static_cast<const float*>(data), bytes / sizeof(float));
      pa_stream_drop(s);
    }
  }

  static void onTapRead(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    for (auto& [index, tap] : self->taps_)
      if (tap == s) return self->read(index, s);
  }

  static void onClockRead(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    readAll(s, [&](const float* whole, size_t n) { self->mix(whole, n - n % kChannels); });
  }

  // Hands on one block of `n` samples: the output's whole monitor (`whole`; null is a hole of
  // silence) while none of this process's streams plays there, else every other stream's oldest.
  void mix(const float* whole, size_t n) {
    if (!running_ || n == 0) return;
    const auto& mixed = mixer_.mix(n);  // in step either way
    const auto lost = mixer_.takeLost();
    if (!onBlock_) return;
    SoundBlock b;
    b.format = SoundBlock::Format::float32;
    b.channels = kChannels;
    b.frames = static_cast<int>(n / kChannels);
    b.interleaved = true;
    if (own_.empty()) {
      monitored_.assign(n, 0.f);
      if (whole) std::copy(whole, whole + n, monitored_.begin());
      b.buffers = {monitored_.data()};
    } else {
      b.buffers = {mixed.data()};
      b.lostFrames = static_cast<int>(lost / kChannels);
    }
    onBlock_(b);
  }

  static void onClockState(pa_stream* s, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    auto st = pa_stream_get_state(s);
    if (self->running_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      self->running_ = false;
      if (self->onEnded_) self->onEnded_(st == PA_STREAM_FAILED ? self->pulse_.error() : "the output went away");
    }
    self->pulse_.signal();
  }

  PulseContext pulse_;
  OnBlock onBlock_;
  OnEnded onEnded_;
  std::uint32_t sink_ = PA_INVALID_INDEX;
  std::string monitor_;
  pa_stream* clock_ = nullptr;
  std::map<std::uint32_t, pa_stream*> taps_;  // by the index of the playback stream they record
  std::set<std::uint32_t> own_;                // this process's playback streams on the output
  std::vector<float> monitored_;
  SoundMixer mixer_{kMaxQueued};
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
