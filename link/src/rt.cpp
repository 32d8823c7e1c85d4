#include "link/src/rt.h"

#include <algorithm>
#include <random>
#include <thread>

namespace derurid::rt {

namespace {

struct Runtime {
  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool pool{8};
  std::vector<std::thread> workers;

  Runtime() {
    for (int i = 0; i < 2; ++i)
      workers.emplace_back([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            // A task's exception escaped its handler: keep the worker alive.
          }
        }
      });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
    pool.join();
  }
};

Runtime& runtime() {
  // Created on first use; lives until the process ends.
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace

asio::io_context& context() { return runtime().io; }
Executor executor() { return runtime().io.get_executor(); }
asio::strand<asio::io_context::executor_type> make_strand() {
  return asio::make_strand(runtime().io.get_executor());
}
asio::thread_pool& blocking_pool() { return runtime().pool; }

Task<> sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<> sleep_until(std::chrono::steady_clock::time_point when) {
  asio::steady_timer t(co_await asio::this_coro::executor, when);
  co_await t.async_wait(asio::use_awaitable);
}

Task<> forever() {
  Signal never;
  co_await never.wait();
}

std::size_t first_to_look(std::size_t n) {
  thread_local std::minstd_rand gen(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

Task<> TaskHandle::join() {
  if (!st_) co_return;
  auto rx = st_->done.second;
  co_await rx.wait_for([](bool done) { return done; });
}

void TaskHandle::cancel() {
  if (!st_) return;
  asio::post(st_->strand, [st = st_] { st->cancel.emit(asio::cancellation_type::terminal); });
}

TaskHandle spawn_on(Executor ex, Task<> task) {
  TaskHandle h;
  h.st_ = std::make_shared<TaskHandle::State>();
  h.st_->strand = ex;
  auto st = h.st_;
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr) {
                   st->done.first.send(true);
                 }));
  return h;
}

TaskHandle spawn(Task<> task) { return spawn_on(make_strand(), std::move(task)); }

void detach(Task<> task) {
  asio::co_spawn(make_strand(), std::move(task), [](std::exception_ptr) {});
}

}  // namespace derurid::rt

namespace derurid::rt {

Task<> AsyncMutex::lock() {
  std::shared_ptr<Signal> me;
  {
    std::lock_guard lk(mu_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    me = std::make_shared<Signal>();
    waiters_.push_back(me);
  }
  bool cancelled = false;
  try {
    co_await me->wait();  // ownership is handed over with the wake-up
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    bool handed;
    {
      std::lock_guard lk(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), me);
      handed = it == waiters_.end();
      if (!handed) waiters_.erase(it);
    }
    if (handed) unlock();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void AsyncMutex::unlock() {
  std::shared_ptr<Signal> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
  }
  next->notify();
}

}  // namespace derurid::rt
