#pragma once
// The library's asynchronous runtime: one global io_context with two worker threads and a
// pool for blocking work, plus the small synchronisation kit every task uses: wake-up
// signals, value watches, bounded and unbounded channels, sleeps, time limits and task
// handles that can be joined with a limit and cancelled.
//
// Everything here is thread-safe. Tasks are C++20 coroutines (`rt::Task<T>`); a task that
// awaits a channel or watch may resume on either worker thread.
//
// GCC 12 miscompiles some coroutine shapes: keep every `co_await` in a statement of its own
// (`auto x = co_await f();`, never inside a loop or `if` condition), and pass coroutine
// parameters by value rather than lambdas with captures that die before the task ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace derurid::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
using Duration = std::chrono::steady_clock::duration;

// The global runtime, created with its two worker threads on first use and kept for the
// life of the process.
asio::io_context& context();
Executor executor();
// A new strand on the runtime: work posted to it never runs on two threads at once.
asio::strand<asio::io_context::executor_type> make_strand();
// The pool for blocking work (name resolution, interface lookups, router exchanges).
asio::thread_pool& blocking_pool();

class Signal;

namespace detail {
// A job for the blocking pool, kept on the heap. GCC 12 mishandles closures with
// non-trivial captures that travel into a coroutine by value (a coroutine parameter, or a
// function object given to co_spawn): the captures are relocated bitwise or destroyed
// twice. So the caller's function is moved here by plain code, and only this shared
// pointer reaches a coroutine.
template <class R>
struct BlockingJob {
  struct Fn {
    virtual ~Fn() = default;
    virtual R call() = 0;
  };
  template <class F>
  struct FnOf : Fn {
    explicit FnOf(F f) : f(std::move(f)) {}
    R call() override { return f(); }
    F f;
  };
  std::unique_ptr<Fn> fn;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
  std::shared_ptr<Signal> done;
};
template <class R>
Task<R> await_blocking(std::shared_ptr<BlockingJob<R>> job);
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller with the result (or its exception).
// Callers pass a named closure (`auto job = [..] {..}; co_await rt::blocking(std::move(job));`):
// GCC 12 also mishandles a closure with captures made as a temporary inside the co_await
// expression.
template <class F>
Task<std::invoke_result_t<F>> blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<detail::BlockingJob<R>>();
  job->fn = std::make_unique<typename detail::BlockingJob<R>::template FnOf<F>>(std::move(f));
  return detail::await_blocking<R>(std::move(job));
}

Task<> sleep(Duration d);
Task<> sleep_until(std::chrono::steady_clock::time_point t);
// A wait that never ends by itself: the stand-in for a branch that is switched off.
Task<> forever();

// Where a task that waits on `n` sources starts looking this time: at random, so that a
// busy source does not starve the others.
std::size_t first_to_look(std::size_t n);

// Waits until the first of the given waits ends and cancels the others. Meant for waits that
// take nothing (`ready` of channels and watches, timers): the task then looks at its sources
// itself, so an event that comes in the same instant as another one is never lost.
template <class... Ts>
Task<> first_of(Task<> a, Ts... rest) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(a) || ... || std::move(rest));
  (void)r;
}

// A wake-up flag with room for one pending notification: `notify` never waits and never
// loses a wake-up that happens before `wait`; several notifies before a wait count as one.
// Waiting is cancellable (time limits and task cancellation use that).
class Signal {
 public:
  Signal() : ch_(executor(), 1) {}
  void notify() { ch_.try_send(boost::system::error_code{}); }
  Task<> wait() { co_await ch_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

namespace detail {
template <class R>
Task<R> await_blocking(std::shared_ptr<BlockingJob<R>> job) {
  job->done = std::make_shared<Signal>();
  asio::post(blocking_pool(), [job] {
    try {
      if constexpr (std::is_void_v<R>) {
        job->fn->call();
        job->value.emplace(true);
      } else {
        job->value.emplace(job->fn->call());
      }
    } catch (...) {
      job->error = std::current_exception();
    }
    job->fn.reset();
    job->done->notify();
  });
  co_await job->done->wait();
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Time limits.

namespace detail {
// The race operators flatten a std::variant result into their own, which would make every
// alternative but the first look like the timer; a box keeps the result whole.
template <class T>
struct Boxed {
  T value;
};
template <class T>
Task<Boxed<T>> boxed(Task<T> aw) {
  auto v = co_await std::move(aw);
  co_return Boxed<T>{std::move(v)};
}
}  // namespace detail

// The result of `aw`, or nothing when `limit` passes first (the wait is then cancelled).
template <class T>
Task<std::optional<T>> timeout(Duration limit, Task<T> aw) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (detail::boxed(std::move(aw)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r).value);
  co_return std::nullopt;
}

// True when `aw` finished within `limit`.
inline Task<bool> timeout(Duration limit, Task<> aw) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(aw) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

// ---------------------------------------------------------------------------------------
// Watches: one value, many observers that wait for changes.

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<std::weak_ptr<Signal>> waiters;

  explicit WatchState(T v) : value(std::move(v)) {}
  // Under `mu`. A receiver whose wait was cancelled is still listed: it is not listed twice.
  void add_waiter(const std::shared_ptr<Signal>& s) {
    for (auto& w : waiters)
      if (!w.owner_before(s) && !s.owner_before(w)) return;
    waiters.push_back(s);
  }
  void wake_all() {
    std::vector<std::shared_ptr<Signal>> live;
    {
      std::lock_guard lk(mu);
      for (auto& w : waiters)
        if (auto s = w.lock()) live.push_back(std::move(s));
      waiters.clear();  // each waiter registers again before it waits again
    }
    for (auto& s : live) s->notify();
  }
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  WatchSender(const WatchSender& o) : WatchSender(o.st_) {}
  WatchSender(WatchSender&& o) noexcept : st_(std::move(o.st_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~WatchSender() { release(); }

  // Stores the value and wakes every receiver. Returns whether any receiver exists.
  bool send(T v) {
    bool any;
    {
      std::lock_guard lk(st_->mu);
      st_->value = std::move(v);
      ++st_->version;
      any = st_->receivers > 0;
    }
    st_->wake_all();
    return any;
  }
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }
  WatchReceiver<T> subscribe() const;

 private:
  void release() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard lk(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->wake_all();
    st_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
    seen_ = st_->version;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.st_) { seen_ = o.seen_; }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_), sig_(std::move(o.sig_)) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    std::swap(sig_, o.sig_);
    return *this;
  }
  ~WatchReceiver() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    --st_->receivers;
  }

  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  // The current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(st_->mu);
    return st_->version != seen_;
  }
  // Waits until a value newer than the last seen one is stored, and marks it seen.
  // False when every sender is gone (and nothing newer is left).
  Task<bool> changed() {
    if (!sig_) sig_ = std::make_shared<Signal>();
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        if (st_->version != seen_) {
          seen_ = st_->version;
          co_return true;
        }
        if (st_->senders == 0) co_return false;
        st_->add_waiter(sig_);
      }
      co_await sig_->wait();
    }
  }
  // Waits until a value newer than the last seen one is stored or every sender is gone, and
  // marks nothing seen: a race that drops this wait loses no change.
  Task<> ready() {
    if (!sig_) sig_ = std::make_shared<Signal>();
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        if (st_->version != seen_ || st_->senders == 0) co_return;
        st_->add_waiter(sig_);
      }
      co_await sig_->wait();
    }
  }
  // Every sender is gone.
  bool closed() const {
    std::lock_guard lk(st_->mu);
    return st_->senders == 0;
  }
  // Waits until the value satisfies `pred` (checked at once too). False when every
  // sender is gone first.
  Task<bool> wait_for(std::function<bool(const T&)> pred) {
    T now = borrow_and_update();
    if (pred(now)) co_return true;
    for (;;) {
      bool alive = co_await changed();
      if (!alive) co_return false;
      now = borrow();
      if (pred(now)) co_return true;
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<Signal> sig_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  return WatchReceiver<T>(st_);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(st);
  WatchReceiver<T> rx(st);
  return {std::move(tx), std::move(rx)};
}

// ---------------------------------------------------------------------------------------
// Channels: many senders, one receiver, FIFO. Bounded or unbounded. The channel ends for
// the receiver once every sender is gone and the queued items are taken; it ends for the
// senders once the receiver is gone.

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class TrySend { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChanState {
  std::mutex mu;
  std::deque<T> q;
  std::size_t cap;
  std::size_t senders = 0;
  bool receiver = true;
  Signal to_receiver;  // items arrived, or the last sender left
  Signal to_senders;   // room appeared, or the receiver left
  explicit ChanState(std::size_t c) : cap(c) {}
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  Sender(const Sender& o) : Sender() {
    if (o.st_) *this = Sender(o.st_);
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Drops this sender; the receiver sees the end once every sender has gone.
  void reset() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard lk(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->to_receiver.notify();
    st_.reset();
  }

  TrySend try_send(T v) {
    if (!st_) return TrySend::Closed;
    {
      std::lock_guard lk(st_->mu);
      if (!st_->receiver) return TrySend::Closed;
      if (st_->q.size() >= st_->cap) return TrySend::Full;
      st_->q.push_back(std::move(v));
    }
    st_->to_receiver.notify();
    return TrySend::Sent;
  }

  // Waits for room. False (and the value dropped) when the receiver is gone.
  Task<bool> send(T v) {
    if (!st_) co_return false;
    for (;;) {
      bool pushed = false, room_left = false, gone = false;
      {
        std::lock_guard lk(st_->mu);
        if (!st_->receiver) {
          gone = true;
        } else if (st_->q.size() < st_->cap) {
          st_->q.push_back(std::move(v));
          pushed = true;
          room_left = st_->q.size() < st_->cap;
        }
      }
      if (gone) {
        st_->to_senders.notify();  // wake the next waiting sender: it must see the end too
        co_return false;
      }
      if (pushed) {
        st_->to_receiver.notify();
        // Pass the wake-up on: another sender may be waiting for the room that is left.
        if (room_left) st_->to_senders.notify();
        co_return true;
      }
      co_await st_->to_senders.wait();
    }
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->receiver;
  }

 private:
  std::shared_ptr<detail::ChanState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return st_ != nullptr; }

  // The next item; nothing once every sender is gone and the queue is empty.
  Task<std::optional<T>> recv() {
    for (;;) {
      std::optional<T> v;
      {
        std::lock_guard lk(st_->mu);
        if (!st_->q.empty()) {
          v.emplace(std::move(st_->q.front()));
          st_->q.pop_front();
        } else if (st_->senders == 0) {
          co_return std::nullopt;
        }
      }
      if (v) {
        st_->to_senders.notify();
        co_return v;
      }
      co_await st_->to_receiver.wait();
    }
  }

  // Waits until an item is queued or the channel has ended, and takes nothing: a race that
  // drops this wait loses no item.
  Task<> ready() {
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        if (!st_->q.empty() || st_->senders == 0) co_return;
      }
      co_await st_->to_receiver.wait();
    }
  }
  // Every sender is gone and nothing is left to take.
  bool ended() const {
    std::lock_guard lk(st_->mu);
    return st_->q.empty() && st_->senders == 0;
  }
  // Puts items that were taken but not used back in front of the queue, in their order (over
  // the capacity if need be): the next `recv` gives the first of them.
  void put_back(std::vector<T> items) {
    {
      std::lock_guard lk(st_->mu);
      for (auto it = items.rbegin(); it != items.rend(); ++it) st_->q.push_front(std::move(*it));
    }
    st_->to_receiver.notify();
  }

  std::optional<T> try_recv() {
    std::optional<T> v;
    {
      std::lock_guard lk(st_->mu);
      if (st_->q.empty()) return v;
      v.emplace(std::move(st_->q.front()));
      st_->q.pop_front();
    }
    st_->to_senders.notify();
    return v;
  }

  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->q.size();
  }

  // Refuses further items and drops the queued ones; senders see the channel closed.
  void close() {
    if (!st_) return;
    std::deque<T> drop;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver = false;
      drop.swap(st_->q);
    }
    st_->to_senders.notify();
    st_.reset();
  }

 private:
  std::shared_ptr<detail::ChanState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChanState<T>>(capacity);
  Sender<T> tx(st);
  Receiver<T> rx(st);
  return {std::move(tx), std::move(rx)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return channel<T>(kUnbounded);
}

// ---------------------------------------------------------------------------------------
// Tasks.

// A handle to a spawned task: it can be joined (with a time limit through `timeout`) and
// cancelled. Dropping the handle leaves the task running.
class TaskHandle {
 public:
  TaskHandle() = default;
  bool finished() const { return st_ && st_->done.second.borrow(); }
  // Waits until the task has ended (normally, by an exception or by cancellation).
  Task<> join();
  // Asks the task to stop at its next wait. Safe from any thread.
  void cancel();

 private:
  friend TaskHandle spawn(Task<> task);
  friend TaskHandle spawn_on(Executor ex, Task<> task);
  struct State {
    State() : done(watch(false)) {}
    std::pair<WatchSender<bool>, WatchReceiver<bool>> done;
    asio::cancellation_signal cancel;
    Executor strand;
  };
  std::shared_ptr<State> st_;
};

// Spawns a task on its own strand of the runtime. Exceptions end the task quietly.
TaskHandle spawn(Task<> task);
// Spawns a task on a given executor (a strand the task shares with other work).
TaskHandle spawn_on(Executor ex, Task<> task);
// Spawns without keeping a handle.
void detach(Task<> task);

}  // namespace derurid::rt

namespace derurid::rt {

// A lock for tasks that grants waiters in arrival order (first come, first served).
// Never held across anything but the guarded work.
class AsyncMutex {
 public:
  Task<> lock();
  void unlock();

  // Holds the lock for a scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };
  Task<Guard> scoped() {
    co_await lock();
    co_return Guard(this);
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Signal>> waiters_;
};

// A text that can be set once; later attempts leave the first text.
class OnceText {
 public:
  bool set(std::string text) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(text);
    return true;
  }
  std::optional<std::string> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;
};

}  // namespace derurid::rt
