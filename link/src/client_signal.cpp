// The client's signalling task: the join socket of one connection, kept for the session's
// relay and candidate lists, and won back with a resuming hello after every loss.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "link/src/connect.h"
#include "link/src/log.h"
#include "link/src/wire.h"

namespace derurid::client {

namespace {

constexpr std::string_view kTarget = "derurid::client";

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
rt::Task<std::optional<signal::Socket>> rejoin(Signalling& s) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    const rt::Duration delay = s.backoff.next();
    auto waited = co_await (s.stop.changed() || rt::sleep(delay));
    if (waited.index() == 0 || s.stop.borrow()) co_return std::nullopt;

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
      // The host has forgotten this session: end it with the one reason after which the
      // application connects again.
      if (auto conn = s.connection->get()) {
        s.reason_override->set("timed_out");
        conn->close(session::kCodeError, "the host ended the session");
      }
      co_return std::nullopt;
    }
    log::debug(kTarget, "rejoining failed: {}", r.error().description());
  }
}

}  // namespace

rt::Task<> Signalling::run(Signalling s) {
  std::optional<signal::Socket> socket = std::move(s.socket);
  s.socket.reset();
  for (;;) {
    if (socket) {
      signal::Socket current = std::move(*socket);
      socket.reset();
      auto end = co_await use_socket(s, std::move(current));
      if (end.kind == signal::PumpEnd::Kind::Stopped) co_return;
      log::info(kTarget, "lost the service socket ({}): the relay is down, rejoining", signal::debug(end.code));
    }
    auto again = co_await rejoin(s);
    if (!again) co_return;
    socket = std::move(again);
  }
}

}  // namespace derurid::client
