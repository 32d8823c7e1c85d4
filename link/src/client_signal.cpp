// The client's signalling task: the join socket of one connection, kept for the session's
// relay and candidate lists, and won back with a resuming hello after every loss.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "link/src/connect.h"
#include "link/src/log.h"
#include "link/src/wire.h"

namespace derurid::client {

namespace {

constexpr std::string_view kTarget = "derurid::client";
// The service's close of a joiner's socket when the host's room goes (the host left it).
constexpr std::uint16_t kRoomDropped = 4000;

// Candidate lists from the host go to the path manager without waiting; the rest of what
// the service says during a session is of no use here.
signal::TextHandler text_handler(rt::Sender<path::PathCmd> commands) {
  return [commands](std::string text) mutable {
    auto m = wire::FromService::parse(text);
    if (!m) return;
    const wire::Msg* msg = m->as<wire::Msg>();
    if (!msg) return;
    auto sig = wire::Signal::from_value(msg->data);
    if (!sig || !sig->as<wire::Cands>()) return;
    (void)commands.try_send(path::PathCmd::from_peer(std::move(*sig)));
  };
}

signal::BinaryHandler binary_handler(std::shared_ptr<mux::Mux> mux) {
  return [mux](Bytes batch) { mux->deliver_relay(std::nullopt, batch); };
}

// What the client knows of a host whose room the service dropped: a host that only lost its
// service socket still answers, on its direct path's heartbeats and on the connection (the
// application's statistics, every second, draw its acknowledgements), and joins the service
// again by itself; a host that is gone answers nothing. Only the service's own word, a 4000 on
// this client's socket while it stood, says that the host's socket ended: a room found empty by
// a rejoin after this socket was lost otherwise (the service restarted, this client's network
// went) is a host that may not have come back yet, and the connection's idle time-out waits for
// it. The room dropped, no direct path that answers and the connection quiet this long: the host
// is gone.
constexpr rt::Duration kHostGoneQuiet = std::chrono::milliseconds(2500);
constexpr rt::Duration kHostGoneLook = std::chrono::milliseconds(250);

struct HostWatch {
  bool room_gone = false;
  std::uint64_t received = 0;
  std::chrono::steady_clock::time_point since{};

  // Notes that the service dropped the host's room (code 4000 on a standing socket).
  void room_dropped(const ConnectionCell& cell) {
    if (room_gone) return;
    room_gone = true;
    received = bytes_received(cell);
    since = std::chrono::steady_clock::now();
  }
  // With the room gone: whether no direct path answers either and the connection has heard
  // nothing for kHostGoneQuiet.
  bool host_gone(const ConnectionCell& cell, const mux::Route& route) {
    if (!room_gone) return false;
    const auto now = std::chrono::steady_clock::now();
    if (const auto r = bytes_received(cell); r != received) {
      received = r;
      since = now;
    }
    if (route.direct() && !route.suspect()) return false;
    return now - since >= kHostGoneQuiet;
  }
  static std::uint64_t bytes_received(const ConnectionCell& cell) {
    auto conn = cell.get();
    return conn ? conn->stats().bytes_received : 0;
  }
};

// Ends the session with the one reason after which the application connects again.
void end_as_timed_out(Signalling& s, std::string_view why) {
  if (auto conn = s.connection->get()) {
    s.reason_override->set("timed_out");
    conn->close(session::kCodeError, why);
  }
}

// Runs the pump on a socket with the relay up; the relay is down again when it returns.
rt::Task<signal::PumpEnd> use_socket(Signalling& s, signal::Socket socket) {
  s.mux->set_relay(s.route, mux::RelayBinding(std::in_place, std::nullopt));
  signal::TextHandler on_text = text_handler(s.commands);
  signal::BinaryHandler on_binary = binary_handler(s.mux);
  auto end = co_await signal::run_socket(std::move(socket), s.stop, s.texts, s.relay, std::move(on_text),
                                         std::move(on_binary), s.pump_times);
  s.mux->set_relay(s.route, std::nullopt);
  co_return end;
}

// Waits out the back-off and joins again until a join succeeds; nothing when the task is
// to end (the stop flag, or the host no longer knows this session).
rt::Task<std::optional<signal::Socket>> rejoin(Signalling& s, HostWatch& watch) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // The back-off, in short looks at whether the host is gone meanwhile.
    const auto until = std::chrono::steady_clock::now() + s.backoff.next();
    for (;;) {
      if (watch.host_gone(*s.connection, *s.route)) {
        log::info(kTarget, "the host left the service and answers nothing: the session is lost");
        end_as_timed_out(s, "the host is gone");
        co_return std::nullopt;
      }
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= rt::Duration::zero()) break;
      const rt::Duration step = std::min<rt::Duration>(left, kHostGoneLook);
      auto waited = co_await (s.stop.changed() || rt::sleep(step));
      if (waited.index() == 0 || s.stop.borrow()) co_return std::nullopt;
    }

    auto joined = co_await (s.stop.changed() || s.hello.join(true));
    if (joined.index() == 0) co_return std::nullopt;
    auto& r = std::get<1>(joined);
    if (r.ok()) {
      log::info(kTarget, "rejoined the service: relay is back");
      s.backoff.reset();
      (void)s.commands.try_send(path::PathCmd::send_cands());
      co_return std::move(r.value().socket);
    }
    if (r.error() == Error::rejected("no_session")) {
      // The host has forgotten this session.
      end_as_timed_out(s, "the host ended the session");
      co_return std::nullopt;
    }
    log::debug(kTarget, "rejoining failed: {}", r.error().description());
  }
}

}  // namespace

rt::Task<> Signalling::run(Signalling s) {
  std::optional<signal::Socket> socket = std::move(s.socket);
  s.socket.reset();
  HostWatch watch;
  for (;;) {
    if (socket) {
      signal::Socket current = std::move(*socket);
      socket.reset();
      watch = HostWatch{};
      auto end = co_await use_socket(s, std::move(current));
      if (end.kind == signal::PumpEnd::Kind::Stopped) co_return;
      log::info(kTarget, "lost the service socket ({}): the relay is down, rejoining", signal::debug(end.code));
      if (end.kind == signal::PumpEnd::Kind::Closed && end.code == kRoomDropped) watch.room_dropped(*s.connection);
    }
    auto again = co_await rejoin(s, watch);
    if (!again) co_return;
    socket = std::move(again);
  }
}

}  // namespace derurid::client
