// The foreign-toplevel list on a queue of our own: the outputs are bound first, so that the
// compositor tells each window's outputs as ours, then the list's manager. A thread dispatches the
// queue until the list ends, and binds outputs plugged in meanwhile.
#include "platform/linux/wayland/ToplevelFocus.h"

#include <sys/eventfd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/Handles.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/wayland/WaylandOutput.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace platform::wayland {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kStopLimit = std::chrono::seconds(1);
// How often outputs plugged in are looked for.
constexpr auto kOutputsEvery = std::chrono::seconds(2);
// After a list that could not start or ended, the next try waits this long.
constexpr auto kRetry = std::chrono::seconds(3);

// One window of the list. Its state and outputs change together at `done`.
struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::uint64_t id = 0;
  bool activated = false, activatedNext = false;
  std::uint64_t activatedAt = 0;  // when it last became activated, in the list's own count
  std::vector<wl_output*> outputs, outputsNext;  // ours among those it shows on, in the order entered
};

class WlrToplevelList final : public ToplevelList {
 public:
  ~WlrToplevelList() override {
    stop_ = true;
    const std::uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    // The thread has told the compositor to stop and let the list go; what is left is ours.
    for (auto& t : toplevels_)
      if (t->handle) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
    toplevels_.clear();
    if (manager_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    outputs_.clear();
    if (xdgManager_) zxdg_output_manager_v1_destroy(xdgManager_);
    queue_.reset();
  }

  bool connect(WaylandLink& link, std::string* why, bool* keepsNone) {
    const auto deadline = Clock::now() + kConnectLimit;
    wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    queue_ = link.open();
    if (!queue_ || !wake_) return fail(why, "no Wayland compositor answers");
    const auto globals = queue_->globals(deadline);
    if (!globals) return fail(why, "the compositor did not answer");
    const WaylandGlobal* manager = nullptr;
    for (const auto& g : *globals) {
      if (g.interface == zwlr_foreign_toplevel_manager_v1_interface.name) manager = &g;
      if (g.interface == zxdg_output_manager_v1_interface.name && !xdgManager_)
        xdgManager_ = queue_->bind<zxdg_output_manager_v1>(g, zxdg_output_manager_v1_interface, 2);
    }
    if (!manager) {
      if (keepsNone) *keepsNone = true;
      return fail(why, "the compositor keeps no foreign-toplevel list");
    }
    bindOutputs(*globals);
    // The outputs first: the compositor names a window's outputs only among those bound.
    if (!queue_->roundTrip(deadline)) return fail(why, "the compositor did not answer");
    manager_ = queue_->bind<zwlr_foreign_toplevel_manager_v1>(*manager, zwlr_foreign_toplevel_manager_v1_interface, 3);
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &managerListener, this);
    if (!queue_->roundTrip(deadline)) return fail(why, "the compositor did not answer");
    thread_ = std::thread([this] { run(); });
    return true;
  }

  std::optional<FocusedWindow> focused() override {
    std::lock_guard g(lock_);
    return focused_;
  }
  bool ended() override { return ended_; }

 private:
  static bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
  }

  void bindOutputs(const std::vector<WaylandGlobal>& globals) {
    for (const auto& g : globals) {
      if (g.interface != wl_output_interface.name) continue;
      if (std::any_of(outputs_.begin(), outputs_.end(), [&](const auto& o) { return o.global == g.name; })) continue;
      auto* bound = queue_->bind<wl_output>(g, wl_output_interface, 3);
      if (!bound) continue;
      outputs_.push_back({g.name, std::make_unique<WaylandOutput>()});
      outputs_.back().output->listen(bound, xdgManager_);
    }
    // An output unplugged: the windows have left it.
    std::erase_if(outputs_, [&](const Output& o) {
      const bool gone = std::none_of(globals.begin(), globals.end(), [&](const WaylandGlobal& g) { return g.name == o.global; });
      if (gone)
        for (auto& t : toplevels_) std::erase(t->outputs, o.output->output), std::erase(t->outputsNext, o.output->output);
      return gone;
    });
  }

  void run() {
    auto outputsAt = Clock::now() + kOutputsEvery;
    while (!stop_ && !finished_) {
      if (!queue_->dispatch(std::chrono::seconds(1), wake_.get())) break;  // the compositor went
      std::uint64_t n = 0;
      (void)!::read(wake_.get(), &n, sizeof n);  // never blocks: read only to clear it
      if (Clock::now() >= outputsAt) {
        outputsAt = Clock::now() + kOutputsEvery;
        if (auto globals = queue_->globals(Clock::now() + kConnectLimit)) {
          bindOutputs(*globals);
          tell();
        }
      }
    }
    if (!finished_ && !queue_->broken()) {
      // Told to stop, the compositor ends the list with `finished`; windows it sent meanwhile
      // are still ours to let go.
      zwlr_foreign_toplevel_manager_v1_stop(manager_);
      const auto deadline = Clock::now() + kStopLimit;
      while (!finished_ && Clock::now() < deadline && queue_->dispatch(std::chrono::milliseconds(100))) {
      }
    }
    ended_ = true;
    std::lock_guard g(lock_);
    focused_.reset();
  }

  // The answer from the list as it stands now.
  void tell() {
    const Toplevel* last = nullptr;
    for (const auto& t : toplevels_)
      if (t->activated && (!last || t->activatedAt > last->activatedAt)) last = t.get();
    std::optional<FocusedWindow> told;
    if (last)
      for (wl_output* out : last->outputs) {
        auto o = std::find_if(outputs_.begin(), outputs_.end(), [&](const Output& k) { return k.output->output == out; });
        if (o == outputs_.end()) continue;
        const auto f = o->output->frame();
        if (f.width <= 0 || f.height <= 0 || f.width > 1 << 16 || f.height > 1 << 16) continue;  // not told yet
        told = FocusedWindow{last->id, double(f.x), double(f.y), double(f.width), double(f.height)};
        break;
      }
    std::lock_guard g(lock_);
    focused_ = told;
  }

  bool ours(wl_output* output) const {
    return output && std::any_of(outputs_.begin(), outputs_.end(), [&](const Output& o) { return o.output->output == output; });
  }

  Toplevel* find(zwlr_foreign_toplevel_handle_v1* handle) {
    for (auto& t : toplevels_)
      if (t->handle == handle) return t.get();
    return nullptr;
  }

  static const zwlr_foreign_toplevel_manager_v1_listener managerListener;
  static const zwlr_foreign_toplevel_handle_v1_listener toplevelListener;

  std::unique_ptr<WaylandQueue> queue_;
  base::UniqueFd wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, ended_{false};
  // The protocol's thread's alone once it runs.
  zxdg_output_manager_v1* xdgManager_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  struct Output {
    std::uint32_t global = 0;  // its name among the compositor's globals
    std::unique_ptr<WaylandOutput> output;
  };
  std::vector<Output> outputs_;
  std::vector<std::unique_ptr<Toplevel>> toplevels_;
  std::uint64_t nextId_ = 1, activations_ = 0;
  bool finished_ = false;

  std::mutex lock_;
  std::optional<FocusedWindow> focused_;
};

const zwlr_foreign_toplevel_manager_v1_listener WlrToplevelList::managerListener{
    [](void* d, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
      auto* self = static_cast<WlrToplevelList*>(d);
      if (!handle) return;
      auto t = std::make_unique<Toplevel>();
      t->handle = handle;
      t->id = self->nextId_++;
      zwlr_foreign_toplevel_handle_v1_add_listener(handle, &toplevelListener, self);
      self->toplevels_.push_back(std::move(t));
    },
    [](void* d, zwlr_foreign_toplevel_manager_v1*) { static_cast<WlrToplevelList*>(d)->finished_ = true; },
};

const zwlr_foreign_toplevel_handle_v1_listener WlrToplevelList::toplevelListener{
    [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},  // title
    [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},  // app_id
    [](void* d, zwlr_foreign_toplevel_handle_v1* h, wl_output* output) {
      // Another user's outputs on the same connection are named too: only ours count.
      auto* self = static_cast<WlrToplevelList*>(d);
      auto* t = self->find(h);
      if (t && self->ours(output) && std::find(t->outputsNext.begin(), t->outputsNext.end(), output) == t->outputsNext.end())
        t->outputsNext.push_back(output);
    },
    [](void* d, zwlr_foreign_toplevel_handle_v1* h, wl_output* output) {
      if (auto* t = static_cast<WlrToplevelList*>(d)->find(h)) std::erase(t->outputsNext, output);
    },
    [](void* d, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
      auto* t = static_cast<WlrToplevelList*>(d)->find(h);
      if (!t || !states) return;
      t->activatedNext = false;
      const auto* s = static_cast<const std::uint32_t*>(states->data);
      for (std::size_t i = 0; s && i < states->size / sizeof(std::uint32_t); ++i)
        if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->activatedNext = true;
    },
    [](void* d, zwlr_foreign_toplevel_handle_v1* h) {  // done
      auto* self = static_cast<WlrToplevelList*>(d);
      auto* t = self->find(h);
      if (!t) return;
      if (t->activatedNext && !t->activated) t->activatedAt = ++self->activations_;
      t->activated = t->activatedNext;
      t->outputs = t->outputsNext;
      self->tell();
    },
    [](void* d, zwlr_foreign_toplevel_handle_v1* h) {  // closed
      auto* self = static_cast<WlrToplevelList*>(d);
      std::erase_if(self->toplevels_, [&](const auto& t) { return t->handle == h; });
      zwlr_foreign_toplevel_handle_v1_destroy(h);
      self->tell();
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},  // parent
};

}  // namespace

std::unique_ptr<ToplevelList> ToplevelList::open(WaylandLink& link, std::string* why, bool* keepsNone) {
  if (keepsNone) *keepsNone = false;
  auto list = std::make_unique<WlrToplevelList>();
  if (!list->connect(link, why, keepsNone)) return nullptr;
  return list;
}

// What the granted focus shares with the grant's end listener, which may outlive it.
struct GrantedToplevelFocus::State {
  std::mutex lock;
  std::unique_ptr<ToplevelList> list;
  Clock::time_point retryAt{};
  bool absent = false;  // the compositor keeps no list
  std::string why;

  // The list goes off the caller's thread: the compositor may be slow to end it.
  void end() {
    std::unique_ptr<ToplevelList> ending;
    {
      std::lock_guard g(lock);
      ending = std::move(list);
    }
    if (ending) std::thread([l = std::move(ending)]() mutable { l.reset(); }).detach();
  }
};

GrantedToplevelFocus::GrantedToplevelFocus(std::shared_ptr<ScreenPermission> grant, std::shared_ptr<WaylandLink> link)
    : grant_(std::move(grant)), link_(std::move(link)), state_(std::make_shared<State>()) {}

GrantedToplevelFocus::~GrantedToplevelFocus() { state_->end(); }

std::optional<FocusedWindow> GrantedToplevelFocus::focused() {
  if (!grant_->stands()) {
    state_->end();
    return std::nullopt;
  }
  std::call_once(hooked_, [&] {
    grant_->onEnd([weak = std::weak_ptr<State>(state_)] {
      auto state = weak.lock();
      if (state) state->end();
      return state != nullptr;
    });
  });
  std::unique_ptr<ToplevelList> ending;  // one that ended, whose thread is over
  {
    std::lock_guard g(state_->lock);
    const auto now = Clock::now();
    if (state_->list && state_->list->ended()) {
      ending = std::move(state_->list);
      state_->retryAt = now + kRetry;
    }
    if (state_->list) return state_->list->focused();
    if (state_->absent || now < state_->retryAt) return std::nullopt;
    state_->retryAt = now + kRetry;
  }
  // Started off the lock and off the caller's thread: the compositor's round trips take their
  // time, and a question never waits for them.
  std::thread([state = state_, grant = grant_, link = link_] {
    std::string why;
    bool keepsNone = false;
    auto list = ToplevelList::open(*link, &why, &keepsNone);
    std::lock_guard g(state->lock);
    if (!list) {
      state->absent = keepsNone;
      state->why = why;
      return;
    }
    if (grant->stands() && !state->list) state->list = std::move(list);
    else
      std::thread([l = std::move(list)]() mutable { l.reset(); }).detach();
  }).detach();
  return std::nullopt;
}

bool GrantedToplevelFocus::tells(std::string* why) {
  std::lock_guard g(state_->lock);
  if (state_->absent && why) *why = state_->why;
  return !state_->absent;
}

bool GrantedToplevelFocus::reading() {
  std::lock_guard g(state_->lock);
  return state_->list != nullptr;
}

}  // namespace platform::wayland
