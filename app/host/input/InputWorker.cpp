#include "app/host/input/InputWorker.h"

#include <string>

#include "app/host/common/HostLog.h"

namespace vzhost {

InputWorker::InputWorker(InputSink& next, std::size_t capacity)
    : next_(next), capacity_(capacity == 0 ? 1 : capacity), thread_([this] { run(); }), id_(thread_.get_id()) {}

InputWorker::~InputWorker() { finish(); }

std::optional<InputWorker::Press> InputWorker::pressOf(const HostInputEvent& event) {
  if (auto* k = std::get_if<hostinput::Key>(&event)) return Press{{0, k->event.usage}, k->event.down};
  if (auto* b = std::get_if<hostinput::Button>(&event)) return Press{{1, std::int64_t(b->event.button)}, b->event.down};
  if (auto* p = std::get_if<hostinput::Pen>(&event)) return Press{{2, 0}, p->state.contact};
  return std::nullopt;
}

void InputWorker::handle(const HostInputEvent& event) {
  {
    std::lock_guard g(lock_);
    if (mergedLocked(event)) return;
  }
  enqueue(event, pressOf(event));
}

void InputWorker::post(std::function<void()> task) { enqueue(std::move(task)); }

// lock_ held. Motion that waits behind the last input is folded into it rather than queued.
bool InputWorker::mergedLocked(const HostInputEvent& event) {
  if (queue_.empty() || finishing_) return false;
  auto* last = std::get_if<HostInputEvent>(&queue_.back());
  if (!last) return false;
  if (std::holds_alternative<hostinput::MoveTo>(event) && std::holds_alternative<hostinput::MoveTo>(*last)) {
    *last = event;
    return true;
  }
  if (auto* m = std::get_if<hostinput::Move>(&event))
    if (auto* l = std::get_if<hostinput::Move>(last)) {
      l->dx += m->dx, l->dy += m->dy;
      return true;
    }
  if (auto* m = std::get_if<hostinput::MouseMotion>(&event))
    if (auto* l = std::get_if<hostinput::MouseMotion>(last)) {
      l->dx += m->dx, l->dy += m->dy;
      return true;
    }
  return false;
}

void InputWorker::enqueue(Item item, std::optional<Press> press) {
  std::size_t dropped = 0;
  {
    std::lock_guard g(lock_);
    if (finishing_) return;
    // A release whose press went on is kept past the bound: at most one per thing held.
    const bool release = press && !press->down && held_.erase(press->what) > 0;
    if (queue_.size() < capacity_ || release) {
      if (press && press->down) held_.insert(press->what);
      queue_.push_back(std::move(item));
      wake_.notify_one();
      return;
    }
    dropped = ++dropped_;
  }
  // Said at the first and then at every hundredth: how many, never what (it may be typing).
  if (dropped == 1 || dropped % 100 == 0)
    hostLog("input: the desktop is not keeping up with the client's input; " + std::to_string(dropped) +
            " input(s) dropped so far, not injected");
}

void InputWorker::finish() {
  {
    std::lock_guard g(lock_);
    finishing_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t InputWorker::dropped() {
  std::lock_guard g(lock_);
  return dropped_;
}

void InputWorker::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock l(lock_);
      wake_.wait(l, [&] { return !queue_.empty() || finishing_; });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto* event = std::get_if<HostInputEvent>(&item)) next_.handle(*event);
    else if (auto& task = std::get<std::function<void()>>(item)) task();
  }
}

}  // namespace vzhost
