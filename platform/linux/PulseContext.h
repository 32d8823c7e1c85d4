#pragma once
// A PulseAudio context on its own threaded main loop, shared by the sound streams of
// platform/linux. Every call into the context happens under the loop's lock;
// callbacks run on the loop's thread.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/Sound.h"

namespace platform::pulse {

inline constexpr std::uint32_t kRate = 48000;
// How long the sound server has to answer a step (the connection, a question, a stream's start):
// one that accepts and never answers must not hold the thread that asked.
inline constexpr std::chrono::seconds kAnswerLimit{5};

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
    Deadline deadline(*this);
    for (;;) {
      auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      const bool late = deadline.passed();
      if (!PA_CONTEXT_IS_GOOD(st) || late) {
        std::string why = late ? silence() : pa_strerror(pa_context_errno(ctx_));
        deadline.cancel();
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

  // Wakes the loop's waiters once `kAnswerLimit` has passed (lock held while made and dropped).
  class Deadline {
   public:
    explicit Deadline(PulseContext& c)
        : c_(c), until_(std::chrono::steady_clock::now() + kAnswerLimit),
          event_(pa_context_rttime_new(c.ctx_, pa_rtclock_now() + std::chrono::microseconds(kAnswerLimit).count(),
                                       &Deadline::onTime, &c)) {}
    ~Deadline() { cancel(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool passed() const { return std::chrono::steady_clock::now() >= until_; }
    void cancel() {
      if (event_) pa_threaded_mainloop_get_api(c_.loop_)->time_free(event_);
      event_ = nullptr;
    }

   private:
    static void onTime(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* c) {
      static_cast<PulseContext*>(c)->signal();
    }
    PulseContext& c_;
    const std::chrono::steady_clock::time_point until_;
    pa_time_event* event_;
  };
  // Why a step failed when the server said nothing in time.
  static std::string silence() {
    return "no answer within " + std::to_string(kAnswerLimit.count()) + " s";
  }

  // Waits (lock held) until the operation is done; false when it could not be started or the
  // server did not answer in time (then it is cancelled).
  bool await(pa_operation* op) {
    if (!op) return false;
    Deadline deadline(*this);
    bool answered = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (deadline.passed()) {
        pa_operation_cancel(op);
        answered = false;
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(op);
    return answered;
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

// Waits (loop lock held) until a connecting stream is ready; false when it failed or the server
// did not answer in time.
inline bool awaitReady(PulseContext& pulse, pa_stream* s) {
  PulseContext::Deadline deadline(pulse);
  for (;;) {
    auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(st) || deadline.passed()) return false;
    pa_threaded_mainloop_wait(pulse.loop());
  }
}

}  // namespace platform::pulse
