#pragma once
// A PulseAudio context on its own threaded main loop, shared by the sound streams of
// platform/linux. Every call into the context happens under the loop's lock;
// callbacks run on the loop's thread.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>

#include "platform/Sound.h"

namespace platform::pulse {

inline constexpr std::uint32_t kRate = 48000;

// A connected context on its own threaded main loop. Every call into the context
// happens under the loop's lock; callbacks run on the loop's thread.
class PulseContext {
 public:
  explicit PulseContext(const char* clientName) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw SoundFailure("sound server: cannot make a main loop");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName);
    if (!ctx_) {
      pa_threaded_mainloop_free(loop_);
      throw SoundFailure("sound server: cannot make a context");
    }
    pa_context_set_state_callback(ctx_, &PulseContext::onState, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
      std::string why = pa_strerror(pa_context_errno(ctx_));
      release();
      throw SoundFailure("sound server: " + why);
    }
    Lock lock(*this);
    for (;;) {
      auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        std::string why = pa_strerror(pa_context_errno(ctx_));
        lock.unlock();
        release();
        throw SoundFailure("sound server: " + why);
      }
      pa_threaded_mainloop_wait(loop_);
    }
  }
  ~PulseContext() { release(); }
  PulseContext(const PulseContext&) = delete;
  PulseContext& operator=(const PulseContext&) = delete;

  class Lock {
   public:
    explicit Lock(PulseContext& c) : c_(c) { pa_threaded_mainloop_lock(c_.loop_); }
    ~Lock() { unlock(); }
    void unlock() {
      if (held_) pa_threaded_mainloop_unlock(c_.loop_);
      held_ = false;
    }

   private:
    PulseContext& c_;
    bool held_ = true;
  };

  pa_context* context() const { return ctx_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  std::string error() const { return pa_strerror(pa_context_errno(ctx_)); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Waits (lock held) until the operation is done; false when it could not be started.
  bool await(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return true;
  }

 private:
  static void onState(pa_context*, void* self) { static_cast<PulseContext*>(self)->signal(); }
  void release() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    ctx_ = nullptr;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// Drops a stream's callbacks and releases it (loop lock held).
inline void releaseStream(pa_stream*& s, bool connected) {
  if (!s) return;
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_write_callback(s, nullptr, nullptr);
  pa_stream_set_state_callback(s, nullptr, nullptr);
  if (connected) pa_stream_disconnect(s);
  pa_stream_unref(s);
  s = nullptr;
}

// Waits (loop lock held) until a connecting stream is ready; false when it failed.
inline bool awaitReady(PulseContext& pulse, pa_stream* s) {
  for (;;) {
    auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(st)) return false;
    pa_threaded_mainloop_wait(pulse.loop());
  }
}

}  // namespace platform::pulse
