#include "link/src/client.h"

#include <boost/asio/post.hpp>

#include "link/src/log.h"
#include "link/src/wire.h"

namespace derurid::client {

namespace {

constexpr std::string_view kTarget = "derurid::client";
const std::string kSocketClosed = "the service socket closed";
const std::string kEvicted = "evicted by the service (4002)";

// Reads until `pick` returns a result; the socket's close or failure ends the wait too.
// (Messages `pick` has no use for are skipped, so forged or stray texts change nothing.)
template <class Pick>
rt::Task<std::optional<Result<std::string>>> read_until(signal::Socket& socket, Pick pick) {
  for (;;) {
    signal::Message m = co_await socket.read();
    if (m.kind == signal::Message::Kind::Close) {
      Result<std::string> r = closed_by_service(m.close_code);
      co_return r;
    }
    if (m.kind == signal::Message::Kind::Failed) {
      Result<std::string> r = Error::service_unreachable(kSocketClosed);
      co_return r;
    }
    if (m.kind != signal::Message::Kind::Text) continue;
    auto msg = wire::FromService::parse(m.data);
    if (!msg) continue;
    std::optional<Result<std::string>> r = pick(*msg);
    if (r) co_return r;
  }
}

struct ExchangeState {
  const Hello* hello;
  signal::Socket socket;
  bool resume;
  std::optional<Result<std::string>> result;
};

// Aborts the exchange's socket on its strand when the join ends without handing it on.
struct AbortUnlessTaken {
  std::shared_ptr<ExchangeState> st;
  rt::Executor ex;
  bool taken = false;
  ~AbortUnlessTaken() {
    if (!taken) boost::asio::post(ex, [st = st] { st->socket.abort(); });
  }
};

rt::Task<> run_exchange(std::shared_ptr<ExchangeState> st) {
  auto r = co_await st->hello->exchange(st->socket, st->resume);
  st->result = std::move(r);
}

}  // namespace

Error closed_by_service(std::optional<std::uint16_t> code) {
  if (!code) return Error::service_unreachable(kSocketClosed);
  switch (*code) {
    case 4000: return Error::host_offline();
    case 4002: return Error::closed(kEvicted);
    case 4003: return Error::rejected("kicked");
    default: return Error::closed("the service closed the socket (" + std::to_string(*code) + ")");
  }
}

rt::Task<Result<std::string>> Hello::exchange(signal::Socket& socket, bool resume) const {
  auto joined = co_await read_until(socket, [](const wire::FromService& m) -> std::optional<Result<std::string>> {
    if (m.as<wire::Joined>()) return Result<std::string>(std::string());
    return std::nullopt;
  });
  if (!joined->ok()) co_return std::move(*joined);

  const identity::DeviceId& me = identity->id();
  auto nonce = util::random<16>();
  std::optional<wire::Proof> proof;
  if (!resume && pair_secret) proof = pairing::proof(*pair_secret, host, me);
  wire::Signal signal = wire::hello(*identity, host, name, nonce, util::now_ms(), proof, resume);
  std::string text = wire::msg_to_host(signal.to_value());
  bool sent = co_await socket.write_text(text);
  if (!sent) co_return Error::service_unreachable(kSocketClosed);

  const identity::DeviceId host_id = host;
  auto answer = co_await read_until(
      socket, [&host_id, &me, &nonce](const wire::FromService& m) -> std::optional<Result<std::string>> {
        const wire::Msg* msg = m.as<wire::Msg>();
        if (!msg) return std::nullopt;
        auto sig = wire::Signal::from_value(msg->data);
        if (!sig) return std::nullopt;
        auto reply = wire::check_reply(host_id, me, nonce, *sig);
        if (!reply) return std::nullopt;
        if (reply->kind == wire::Reply::Kind::Welcome) return Result<std::string>(wire::clean_name(reply->text));
        return Result<std::string>(Error::rejected(reply->text));
      });
  co_return std::move(*answer);
}

rt::Task<Result<Hello::Joined>> Hello::join(bool resume) const {
  auto opened = co_await signal::connect(url, std::nullopt);
  if (auto* e = std::get_if<signal::ConnectError>(&opened)) co_return signal::to_error(*e);

  // The exchange runs on the socket's own strand, so that a time-out can abort the socket
  // there while a read is pending.
  auto st = std::make_shared<ExchangeState>(
      ExchangeState{this, std::move(std::get<signal::Socket>(opened)), resume, std::nullopt});
  auto ex = st->socket.executor();
  auto task = rt::spawn_on(ex, run_exchange(st));
  // A caller that gives up on the join (a rejoin when the connection stops) must not leave
  // the exchange reading a live socket.
  AbortUnlessTaken guard{st, ex};
  rt::Duration limit = !resume && pair_secret ? pairing_limit : hello_limit;
  bool in_time = co_await rt::timeout(limit, task.join());
  if (!in_time) {
    boost::asio::post(ex, [st] { st->socket.abort(); });
    co_await task.join();
    co_return Error::timed_out();
  }
  if (!st->result) co_return Error::service_unreachable(kSocketClosed);
  if (!st->result->ok()) co_return st->result->error();
  guard.taken = true;
  Joined j{std::move(st->socket), std::move(st->result->value())};
  co_return std::move(j);
}

rt::Task<Result<Hello::Joined>> Hello::join_retrying(bool resume) const {
  signal::Backoff backoff;
  for (int evictions = 0;; ++evictions) {
    auto r = co_await join(resume);
    if (r.ok() || r.error() != Error::closed(kEvicted) || evictions >= kMaxEvictions) co_return std::move(r);
    log::info(kTarget, "evicted while joining: trying again");
    co_await rt::sleep(backoff.next());
  }
}

}  // namespace derurid::client
