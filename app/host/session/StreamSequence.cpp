#include "app/host/session/StreamSequence.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace vzhost {

struct StreamSequence::Queue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::function<void()>> work;
  bool closed = false;

  void loop(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock g(lock);
        changed.wait(g, [&] { return closed || !work.empty(); });
        if (closed) return;
        next = std::move(work.front());
        work.pop_front();
      }
      next();
    }
  }
};

StreamSequence::StreamSequence(const std::string& threadName)
    : queue_(std::make_shared<Queue>()),
      thread_([queue = queue_, threadName] { queue->loop(threadName); }),
      id_(thread_.get_id()) {}

StreamSequence::~StreamSequence() { close(); }

void StreamSequence::post(std::function<void()> work) {
  {
    std::lock_guard g(queue_->lock);
    if (queue_->closed) return;
    queue_->work.push_back(std::move(work));
  }
  queue_->changed.notify_one();
}

bool StreamSequence::run(const std::function<void()>& work) {
  if (onSequence()) {
    work();
    return true;
  }
  // The promise goes with the job: a job dropped by close() breaks it, which ends the wait.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  post([&work, done] {
    try {
      work();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    future.get();
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

void StreamSequence::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard g(queue_->lock);
    queue_->closed = true;
    dropped.swap(queue_->work);
  }
  queue_->changed.notify_all();
  // Outside the lock: a dropped job may hold the last reference to what it works on.
  dropped.clear();
  if (!thread_.joinable()) return;
  if (onSequence())
    thread_.detach();
  else
    thread_.join();
}

}  // namespace vzhost
