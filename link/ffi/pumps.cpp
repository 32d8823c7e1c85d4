// The session pump and its delegate cell: a session's events wait, in order, until the
// application has set a delegate, then go to it one call at a time on a runtime worker.
#include "link/ffi/bridge.h"
#include "link/src/log.h"

namespace derurid::ffi {

namespace {
constexpr std::string_view kLog = "derurid::ffi";

// Slots of the SessionDelegate table, in declaration order.
enum SessionSlot : std::size_t { kOnControl, kOnVideoFrame, kOnDatagram, kOnPath, kOnClosed };
}  // namespace

static_assert(lib::enum_count(lib::PathKind{}) == 5 && static_cast<int>(PathKind::Loopback) == 4,
              "the library's path kinds and the interface's are in one order");

lib::PathKind to_wire(PathKind p) { return static_cast<lib::PathKind>(static_cast<std::uint32_t>(p)); }

DelegateCell::DelegateCell() = default;

DelegateCell::~DelegateCell() {
  if (handle_) release_session_delegate(*handle_);
}

void DelegateCell::set(CallbackHandle d) {
  std::optional<CallbackHandle> old;
  bool refuse = false;
  {
    // Waits for a callback in progress: the replaced delegate is not in use once released.
    std::unique_lock w(rw_);
    std::lock_guard lk(mu_);
    if (ended_ || owner_gone_) {
      refuse = true;
    } else {
      old = std::exchange(handle_, d);
    }
  }
  if (refuse) {
    release_session_delegate(d);
    return;
  }
  changed_.notify();
  if (old) release_session_delegate(*old);
}

void DelegateCell::owner_released() {
  std::optional<CallbackHandle> old;
  {
    std::unique_lock w(rw_);
    std::lock_guard lk(mu_);
    owner_gone_ = true;
    old = std::exchange(handle_, std::nullopt);
  }
  changed_.notify();
  if (old) release_session_delegate(*old);
}

rt::Task<bool> DelegateCell::wait_for_delegate() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (handle_) co_return true;
      if (owner_gone_) co_return false;
    }
    co_await changed_.wait();
  }
}

bool DelegateCell::deliver(const session::SessionEvent& ev) {
  using Kind = session::SessionEvent::Kind;
  std::shared_lock r(rw_);
  CallbackHandle h;
  {
    std::lock_guard lk(mu_);
    if (!handle_) return false;  // released by its owner meanwhile
    h = *handle_;
    // onClosed is the last call: a delegate set from now on is never called.
    if (ev.kind == Kind::Closed) ended_ = true;
  }
  try {
    switch (ev.kind) {
      case Kind::Control:
        send_callback<lib::Cb_session_delegate_on_control>(call_session_delegate, kOnControl, h, ev.data);
        break;
      case Kind::Video:
        send_callback<lib::Cb_session_delegate_on_video_frame>(call_session_delegate, kOnVideoFrame, h,
                                                               LentBytes{ev.data}, ev.keyframe);
        break;
      case Kind::Datagram:
        send_callback<lib::Cb_session_delegate_on_datagram>(call_session_delegate, kOnDatagram, h, ev.data);
        break;
      case Kind::Path:
        send_callback<lib::Cb_session_delegate_on_path>(call_session_delegate, kOnPath, h, to_wire(ev.path));
        break;
      case Kind::Closed:
        send_callback<lib::Cb_session_delegate_on_closed>(call_session_delegate, kOnClosed, h, ev.reason);
        break;
    }
  } catch (const std::exception& e) {
    log::error(kLog, "session pump stopped: {}", e.what());
    return false;
  }
  return true;
}

void DelegateCell::pump_ended() {
  std::lock_guard lk(mu_);
  ended_ = true;
}

namespace {

rt::Task<> session_pump(rt::Receiver<session::SessionEvent> rx, std::shared_ptr<DelegateCell> cell) {
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) break;
    // While no delegate is set the event waits here and nothing more is read: the session's
    // bounded channel fills and its producers wait; nothing is dropped.
    const bool have = co_await cell->wait_for_delegate();
    if (!have) break;
    const bool closed = ev->kind == session::SessionEvent::Kind::Closed;
    if (!cell->deliver(*ev) || closed) break;
  }
  cell->pump_ended();
}

}  // namespace

std::shared_ptr<ExportedSession> wrap_session(session::Session s) {
  auto cell = std::make_shared<DelegateCell>();
  auto rx = s.take_events();
  if (rx) rt::detach(session_pump(std::move(*rx), cell));
  else cell->pump_ended();  // wrapped twice: the first wrapping has the events
  return std::shared_ptr<ExportedSession>(new ExportedSession{std::move(s), std::move(cell)});
}

std::uint64_t export_session(session::Session s) { return sessions().insert(wrap_session(std::move(s))); }

HandleMap<ExportedSession>& sessions() {
  static auto* m = new HandleMap<ExportedSession>();
  return *m;
}

}  // namespace derurid::ffi
