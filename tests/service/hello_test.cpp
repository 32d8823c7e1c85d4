// The client's hello exchange through the real service, against a host played by the test
// with the library's own socket pump and message builders.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <mutex>

#include "link/src/client.h"
#include "link/src/wire.h"
#include "tests/service/Run.h"
#include "tests/service/ServiceProcess.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace hello_test {

namespace {

using namespace derurid;
using namespace std::chrono_literals;
using identity::Identity;
using vztest::ServiceProcess;

using vztest::now_s;
using vztest::run;

// A host on its room's socket. `answer` decides what each checked hello gets.
struct FakeHost {
  using Answer = std::function<std::vector<std::string>(const wire::CheckedHello&, const wire::PeerId&)>;
  Identity id = Identity::generate();
  Answer answer;
  std::mutex mu;
  std::vector<wire::CheckedHello> hellos;
  rt::WatchSender<bool> stop = rt::watch(false).first;
  rt::Sender<std::string> texts;
  std::future<int> done;

  void start(const ServiceProcess& svc) {
    auto url = signal::socket_url(signal::check_service_url(svc.base_url()).value(), id.id().room(), false);
    auto [stx, srx] = rt::watch(false);
    stop = std::move(stx);
    auto [ttx, trx] = rt::unbounded<std::string>();
    texts = ttx;
    auto opened = std::make_shared<std::promise<void>>();
    auto ready = opened->get_future();
    done = boost::asio::co_spawn(rt::make_strand(), body(this, url, std::move(srx), std::move(trx), opened),
                                 boost::asio::use_future);
    ASSERT_EQ(ready.wait_for(5s), std::future_status::ready);
  }

  static rt::Task<int> body(FakeHost* self, boost::urls::url url, rt::WatchReceiver<bool> stop,
                            rt::Receiver<std::string> texts, std::shared_ptr<std::promise<void>> opened) {
    auto s = co_await signal::connect(url, self->id.host_auth(now_s()));
    opened->set_value();
    if (!std::holds_alternative<signal::Socket>(s)) co_return 1;
    rt::Receiver<mux::RelayPacket> relay = rt::channel<mux::RelayPacket>(1).second;
    auto end = co_await signal::run_socket(
        std::move(std::get<signal::Socket>(s)), std::move(stop), texts, relay,
        [self](std::string t) { self->on_text(t); }, [](Bytes) {});
    co_return static_cast<int>(end.kind);
  }

  void on_text(const std::string& t) {
    auto m = wire::FromService::parse(t);
    if (!m || !m->as<wire::Msg>() || !m->as<wire::Msg>()->peer) return;
    auto peer = wire::parse_peer(*m->as<wire::Msg>()->peer);
    auto sig = wire::Signal::from_value(m->as<wire::Msg>()->data);
    if (!peer || !sig) return;
    auto checked = wire::check_hello(id.id(), *sig, util::now_ms());
    if (!std::holds_alternative<wire::CheckedHello>(checked)) return;
    const auto& h = std::get<wire::CheckedHello>(checked);
    {
      std::lock_guard lk(mu);
      hellos.push_back(h);
    }
    for (auto& out : answer(h, *peer)) texts.try_send(out);
  }

  ~FakeHost() {
    stop.send(true);
    if (done.valid()) done.wait_for(5s);
  }
};

client::Hello make_hello(const ServiceProcess& svc, const FakeHost& host, std::shared_ptr<Identity> me) {
  client::Hello h;
  h.name = "my laptop";
  h.url = signal::socket_url(signal::check_service_url(svc.base_url()).value(), host.id.id().room(), true);
  h.identity = std::move(me);
  h.host = host.id.id();
  h.hello_limit = 1500ms;
  h.pairing_limit = 3s;
  return h;
}

rt::Task<std::optional<Result<std::string>>> join_name(client::Hello h, bool resume) {
  auto r = co_await h.join_retrying(resume);
  if (!r.ok()) co_return Result<std::string>(r.error());
  co_return Result<std::string>(r.value().host_name);
}

Result<std::string> join(const client::Hello& h, bool resume = false) { return *run(join_name(h, resume)); }

TEST(ClientHello, PairingHelloCarriesTheProofAndGetsTheWelcome) {
  ServiceProcess svc;
  FakeHost host;
  auto me = std::make_shared<Identity>(Identity::generate());
  pairing::Secret secret{};
  secret[3] = 9;
  host.answer = [&](const wire::CheckedHello& h, const wire::PeerId& peer) {
    std::vector<std::string> out{wire::admit(peer)};
    // A reply for another nonce and one signed by a stranger are ignored by the client.
    wire::Nonce other{};
    out.push_back(wire::msg_to_peer(peer, wire::welcome(host.id, h.id, "wrong nonce", other).to_value()));
    Identity stranger = Identity::generate();
    out.push_back(wire::msg_to_peer(peer, wire::reject(stranger, h.id, "not_paired", h.nonce).to_value()));
    out.push_back(wire::msg_to_peer(peer, wire::welcome(host.id, h.id, "Office\u202E Mac ", h.nonce).to_value()));
    return out;
  };
  host.start(svc);
  client::Hello h = make_hello(svc, host, me);
  h.pair_secret = secret;
  auto r = join(h);
  ASSERT_TRUE(r.ok()) << r.error().description();
  EXPECT_EQ(*r, "Office Mac");
  ASSERT_EQ(host.hellos.size(), 1u);
  EXPECT_EQ(host.hellos[0].id, me->id());
  EXPECT_EQ(host.hellos[0].name, "my laptop");
  EXPECT_EQ(host.hellos[0].pair, pairing::proof(secret, host.id.id(), me->id()));
  EXPECT_FALSE(host.hellos[0].resume);
  // Both sides would show the owner the same code.
  EXPECT_EQ(pairing::pair_code(host.id.id(), host.hellos[0].id), pairing::pair_code(host.id.id(), me->id()));

  // A resuming hello never carries the proof.
  r = join(h, /*resume=*/true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(host.hellos.back().pair);
  EXPECT_TRUE(host.hellos.back().resume);
}

TEST(ClientHello, RefusalsBecomeErrors) {
  ServiceProcess svc;
  auto me = std::make_shared<Identity>(Identity::generate());
  {
    FakeHost nobody;  // never started: the room has no host
    auto r = join(make_hello(svc, nobody, me));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::host_offline());
  }
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(FakeHost&, const wire::CheckedHello&, const wire::PeerId&)> answer;
    Error want;
  } cases[] = {
      {"reject",
       [](FakeHost& f, const wire::CheckedHello& h, const wire::PeerId& p) {
         return std::vector<std::string>{wire::msg_to_peer(p, wire::reject(f.id, h.id, "pairing_denied", h.nonce).to_value()),
                                         wire::kick(p)};
       },
       Error::rejected("pairing_denied")},
      {"kick", [](FakeHost&, const wire::CheckedHello&, const wire::PeerId& p) { return std::vector<std::string>{wire::kick(p)}; },
       Error::rejected("kicked")},
      {"silence", [](FakeHost&, const wire::CheckedHello&, const wire::PeerId&) { return std::vector<std::string>{}; },
       Error::timed_out()},
  };
  for (auto& c : cases) {
    FakeHost host;
    host.answer = [&](const wire::CheckedHello& h, const wire::PeerId& p) { return c.answer(host, h, p); };
    host.start(svc);
    auto r = join(make_hello(svc, host, me));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << r.error().description();
  }
  EXPECT_EQ(Error::rejected("pairing_denied").description(), "rejected by the host: pairing_denied");
}

TEST(ClientHello, ServiceClosesMapOntoErrors) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string text;
  } cases[] = {
      {std::nullopt, "the service is unreachable: the service socket closed"},
      {4000, "the host is offline"},
      {4001, "closed: the service closed the socket (4001)"},
      {4002, "closed: evicted by the service (4002)"},
      {4003, "rejected by the host: kicked"},
  };
  for (auto& c : cases) EXPECT_EQ(client::closed_by_service(c.code).description(), c.text);
}

}  // namespace

}  // namespace hello_test
