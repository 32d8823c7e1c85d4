// The path manager's rules, driven without sockets: candidate rounds, probes, the replay
// window, the choice of path and the heartbeat silences, and two managers joined by a
// simulated network with seeded loss and delay that is cut and restored.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "link/src/path.h"
#include "tests/support/Peers.h"
#include "tests/support/Wait.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace path_test {

using namespace derurid;
using namespace std::chrono_literals;
using path::Action;
using path::Addr;
using path::Instant;

namespace {

Addr at(const char* ip, std::uint16_t port) { return Addr(boost::asio::ip::make_address(ip), port); }

struct Keys {
  path::SessionKeys host, client;
  Keys() {
    auto m = util::random<96>();
    host = path::SessionKeys::from_material(m, true);
    client = path::SessionKeys::from_material(m, false);
  }
};

std::uint64_t seq_of(const std::array<std::uint8_t, probe::kSize>& b) {
  std::uint64_t v = 0;
  for (int i = 9; i < 17; ++i) v = (v << 8) | b[i];
  return v;
}

// The rules of the host's side, with the client's keys to play the peer.
struct Fixture {
  Keys k;
  Instant t0 = path::Clock::now();
  Instant now = t0;
  path::Rules rules{k.host, false, 15s, t0};

  std::vector<Action> take() { return rules.take_actions(); }
  template <class T>
  static std::vector<T> all(const std::vector<Action>& acts) {
    std::vector<T> out;
    for (const auto& a : acts)
      if (auto* x = std::get_if<T>(&a)) out.push_back(*x);
    return out;
  }
  // The requests among the actions: (to, sequence).
  static std::vector<std::pair<Addr, std::uint64_t>> requests(const std::vector<Action>& acts) {
    std::vector<std::pair<Addr, std::uint64_t>> out;
    for (const auto& p : all<path::act::SendProbe>(acts))
      if (p.bytes[8] == probe::kRequest) out.emplace_back(p.to, seq_of(p.bytes));
    return out;
  }
  void peer_cands(std::uint64_t round, std::vector<std::string> list) {
    rules.on_cands(wire::cands(k.client.cands_key, k.client.own_role, round, list), now);
  }
  void answer(const Addr& from, std::uint64_t seq) {
    rules.on_probe(from, probe::build(k.client.own_id, k.client.own_key, probe::kAnswer, seq), now);
  }
  void request(const Addr& from, std::uint64_t seq) {
    rules.on_probe(from, probe::build(k.client.own_id, k.client.own_key, probe::kRequest, seq), now);
  }
  std::optional<PathKind> published(const std::vector<Action>& acts) {
    auto p = all<path::act::Publish>(acts);
    if (p.empty()) return std::nullopt;
    return p.back().kind;
  }
};

}  // namespace

TEST(PathRules, ABetterKindOfPathReplacesAWorkingOneAndNothingElseDoes) {
  for (bool internet_first : {true, false}) {
    Fixture f;
    f.rules.set_gathered({at("10.0.0.2", 5000)});
    f.peer_cands(1, {"198.51.101.9:7000", "10.0.0.9:7000"});
    auto acts = f.take();
    // The peer's list is answered with ours, and both addresses are probed at once.
    EXPECT_EQ(Fixture::all<path::act::SendSignal>(acts).size(), 1u);
    auto reqs = Fixture::requests(acts);
    ASSERT_EQ(reqs.size(), 2u);
    const auto internet = reqs[0], local = reqs[1];
    const auto first = internet_first ? internet : local, second = internet_first ? local : internet;
    f.answer(first.first, first.second);
    acts = f.take();
    EXPECT_EQ(f.published(acts), internet_first ? PathKind::DirectInternet : PathKind::DirectLocal);
    EXPECT_EQ(Fixture::all<path::act::SetDirect>(acts).at(0).to, first.first);
    f.answer(second.first, second.second);
    acts = f.take();
    EXPECT_EQ(f.published(acts), internet_first ? std::optional(PathKind::DirectLocal) : std::nullopt);
    EXPECT_EQ(f.rules.state().current, local.first);
    // Both answering sources are accepted whatever the choice.
    EXPECT_EQ(Fixture::all<path::act::AllowDirect>(acts).size(), 1u);
  }
}

TEST(PathRules, OnlyFreshAnswersToOurOwnRequestsCount) {
  Fixture f;
  f.rules.set_gathered({at("10.0.0.2", 5000)});
  f.peer_cands(1, {"10.0.0.9:7000", "10.0.0.10:7000"});
  auto reqs = Fixture::requests(f.take());
  ASSERT_EQ(reqs.size(), 2u);

  f.answer(at("10.0.0.66", 7000), reqs[0].second);  // from another address than asked
  f.answer(reqs[0].first, 999);                    // never asked
  EXPECT_TRUE(f.take().empty());

  // A tick finds the requests 6 s old: their answers are ignored from then on.
  f.now += 6s;
  f.rules.on_tick(f.now);
  f.take();
  f.answer(reqs[0].first, reqs[0].second);
  EXPECT_TRUE(f.take().empty());

  // A fresh request answered once switches; the same answer again changes nothing.
  f.rules.send_cands(f.now);
  f.rules.on_tick(f.now);
  reqs = Fixture::requests(f.take());
  ASSERT_FALSE(reqs.empty());
  f.answer(reqs[0].first, reqs[0].second);
  EXPECT_EQ(f.published(f.take()), PathKind::DirectLocal);
  f.answer(reqs[0].first, reqs[0].second);
  EXPECT_TRUE(f.take().empty());

  // An answer from the current path, not suspect: only heard and accepted.
  f.now += 600ms;
  f.rules.on_tick(f.now);
  auto hb = Fixture::requests(f.take());
  std::erase_if(hb, [&](const auto& r) { return r.first != reqs[0].first; });  // the other is still probed
  ASSERT_EQ(hb.size(), 1u);
  f.answer(hb[0].first, hb[0].second);
  auto acts = f.take();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<path::act::AllowDirect>(acts[0]));
}

TEST(PathRules, ReplayWindowOfRequests) {
  Fixture f;
  const auto peer = at("10.0.0.9", 7000);
  auto answered = [&](std::uint64_t seq) {
    f.request(peer, seq);
    for (const auto& p : Fixture::all<path::act::SendProbe>(f.take()))
      if (p.bytes[8] == probe::kAnswer) {
        EXPECT_EQ(seq_of(p.bytes), seq);
        EXPECT_TRUE(probe::check(p.bytes, f.k.client.peer_id, f.k.client.peer_key));  // the host's key and id
        return true;
      }
    return false;
  };
  struct Case {
    std::uint64_t seq;
    bool answered;
  } cases[] = {{0, false},   {200, true}, {200, false}, {72, false},  {73, true}, {73, false},
               {199, true},  {400, true}, {273, true},  {272, false}, {1000, true}};
  for (const auto& c : cases) EXPECT_EQ(answered(c.seq), c.answered) << c.seq;

  // A forged check, a wrong kind, or our own probe reflected back are not answered.
  auto forged = probe::build(f.k.client.own_id, f.k.client.own_key, probe::kRequest, 2000);
  forged[32] ^= 1;
  f.rules.on_probe(peer, forged, f.now);
  f.rules.on_probe(peer, probe::build(f.k.client.own_id, f.k.client.own_key, 3, 2001), f.now);
  f.rules.on_probe(peer, probe::build(f.k.host.own_id, f.k.host.own_key, probe::kRequest, 2002), f.now);
  f.rules.on_probe(at("127.0.0.1", 7000), probe::build(f.k.client.own_id, f.k.client.own_key, probe::kRequest, 2003), f.now);
  EXPECT_TRUE(f.take().empty());
}

TEST(PathRules, CandidateRoundsAndReplies) {
  Fixture f;
  f.rules.set_gathered({at("10.0.0.2", 5000)});
  f.peer_cands(7, {"10.0.0.7:1"});
  EXPECT_EQ(Fixture::all<path::act::SendSignal>(f.take()).size(), 1u);  // answered with our list
  f.now += 3s;
  f.peer_cands(5, {"10.0.0.5:1"});  // older round: ignored
  EXPECT_TRUE(f.take().empty());
  EXPECT_EQ(f.rules.state().peers, (std::vector<Addr>{at("10.0.0.7", 1)}));
  // Round 8: its own addresses first (unreadable and unprobable ones left out), then the old.
  f.peer_cands(8, {"10.0.0.8:1", "garbage", "169.254.1.1:5", "[fd00::8%3]:9", "10.0.0.0:0"});
  EXPECT_EQ(f.rules.state().peers,
            (std::vector<Addr>{at("10.0.0.8", 1),
                               Addr(boost::asio::ip::address_v6(boost::asio::ip::make_address_v6("fd00::8").to_bytes(), 3), 9),
                               at("10.0.0.7", 1)}));
  auto acts = f.take();
  EXPECT_EQ(Fixture::all<path::act::SendSignal>(acts).size(), 1u);  // 3 s after our last list

  // Less than 2 s after our own list: not answered with another one.
  f.now += 1500ms;
  f.peer_cands(9, {"10.0.0.9:1"});
  EXPECT_TRUE(Fixture::all<path::act::SendSignal>(f.take()).empty());

  // A forged list is ignored; our own list does not pass as the peer's.
  auto own = wire::cands(f.k.host.cands_key, f.k.host.own_role, 50, {"10.0.0.50:1"});
  f.rules.on_cands(own, f.now);
  EXPECT_EQ(f.rules.state().last_round, 9u);

  // What we send is checked by the peer with our role and reads back to our list.
  f.now += 3s;
  f.rules.send_cands(f.now);
  auto sent = Fixture::all<path::act::SendSignal>(f.take());
  ASSERT_EQ(sent.size(), 1u);
  auto checked = wire::check_cands(f.k.client.cands_key, f.k.client.peer_role, sent[0].signal);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->second, std::vector<std::string>{"10.0.0.2:5000"});
}

TEST(PathRules, TheSeventeenthSourceEvictsTheOldestThatIsNotCurrent) {
  Fixture f;
  for (int i = 1; i <= 16; ++i) f.request(at("10.0.1.1", static_cast<std::uint16_t>(i)), static_cast<std::uint64_t>(i));
  auto reqs = Fixture::requests(f.take());
  ASSERT_EQ(reqs.size(), 16u);  // each new source is probed back
  f.answer(reqs[0].first, reqs[0].second);  // the first becomes current
  f.take();
  f.request(at("10.0.1.1", 17), 17);
  auto acts = f.take();
  auto peers = f.rules.state().peers;
  ASSERT_EQ(peers.size(), 16u);
  EXPECT_EQ(peers.front(), at("10.0.1.1", 1));  // current stays
  EXPECT_EQ(std::count(peers.begin(), peers.end(), at("10.0.1.1", 2)), 0);
  EXPECT_EQ(peers.back(), at("10.0.1.1", 17));
  ASSERT_EQ(Fixture::requests(acts).size(), 1u);
  EXPECT_EQ(Fixture::requests(acts)[0].first, at("10.0.1.1", 17));
}

TEST(PathRules, HeartbeatsThenSuspectThenBackToTheRelay) {
  Fixture f;
  f.rules.set_gathered({at("10.0.0.2", 5000)});
  f.peer_cands(1, {"10.0.0.9:7000"});
  auto reqs = Fixture::requests(f.take());
  f.answer(reqs[0].first, reqs[0].second);
  f.take();
  const auto peer = reqs[0].first;

  // Heartbeats answered: direct all along, a request every 500 ms.
  int heartbeats = 0;
  for (int i = 0; i < 40; ++i) {
    f.now += 250ms;
    f.rules.on_tick(f.now);
    for (auto [to, seq] : Fixture::requests(f.take())) {
      EXPECT_EQ(to, peer);
      ++heartbeats;
      f.answer(to, seq);
      f.take();
    }
  }
  EXPECT_EQ(f.rules.state().current, peer);
  EXPECT_NEAR(heartbeats, 20, 2);

  // Silence: suspect after more than 1 s (a request on every tick from then on), relay
  // after more than 3 s, with a candidate list sent.
  const Instant quiet = f.now;
  bool suspect_seen = false;
  int suspect_ticks = 0;
  std::optional<Instant> relay_at;
  while (!relay_at) {
    f.now += 250ms;
    f.rules.on_tick(f.now);
    auto acts = f.take();
    for (auto& s : Fixture::all<path::act::SetSuspect>(acts)) {
      EXPECT_TRUE(s.on);
      EXPECT_GT(f.now - quiet, 1s);
      suspect_seen = true;
    }
    if (f.rules.state().suspect) {
      ++suspect_ticks;
      EXPECT_EQ(Fixture::requests(acts).size(), 1u);
    }
    if (f.published(acts) == PathKind::Relay) {
      relay_at = f.now;
      EXPECT_EQ(Fixture::all<path::act::SendSignal>(acts).size(), 1u);
      EXPECT_EQ(Fixture::all<path::act::SetDirect>(acts).at(0).to, std::nullopt);
    }
  }
  EXPECT_TRUE(suspect_seen);
  EXPECT_GE(suspect_ticks, 7);
  EXPECT_GT(*relay_at - quiet, 3s);
  EXPECT_LE(*relay_at - quiet, 3250ms + 500ms);
}

// ---- two managers over a simulated network ----------------------------------------------

namespace {

// Datagrams between two addresses with seeded loss and delay; the relay carries the lists.
struct SimNet {
  struct Packet {
    Instant at;
    int to;  // 0 or 1
    Addr from;
    std::array<std::uint8_t, probe::kSize> bytes;
  };
  std::mt19937 rng{7};
  int loss_percent = 10;
  bool cut = false;
  std::deque<Packet> in_flight;
  std::deque<std::pair<Instant, std::pair<int, wire::Signal>>> signals;
};

}  // namespace

TEST(PathRules, SimulatedLanWithLossCutAndRestore) {
  Keys k;
  Instant now = path::Clock::now();
  const Addr addr[2] = {at("192.168.7.1", 4000), at("192.168.7.2", 4001)};
  path::Rules side[2] = {path::Rules(k.host, false, 15s, now), path::Rules(k.client, false, 15s, now)};
  side[0].set_gathered({addr[0]});
  side[1].set_gathered({addr[1]});
  PathKind kind[2] = {PathKind::Relay, PathKind::Relay};
  SimNet net;
  auto run_actions = [&](int i) {
    for (auto& a : side[i].take_actions()) {
      if (auto* s = std::get_if<path::act::SendSignal>(&a)) net.signals.push_back({now + 40ms, {1 - i, s->signal}});
      if (auto* p = std::get_if<path::act::SendProbe>(&a)) {
        if (net.cut || static_cast<int>(net.rng() % 100) < net.loss_percent) continue;
        const int to = p->to == addr[0] ? 0 : p->to == addr[1] ? 1 : -1;
        if (to >= 0) net.in_flight.push_back({now + std::chrono::milliseconds(1 + net.rng() % 20), to, addr[i], p->bytes});
      }
      if (auto* p = std::get_if<path::act::Publish>(&a)) kind[i] = p->kind;
    }
  };
  // Runs the simulation for `d`, in steps of 5 ms, ticking every 250 ms.
  Instant next_tick = now;
  auto advance = [&](path::Clock::duration d) {
    const Instant end = now + d;
    while (now < end) {
      now += 5ms;
      while (!net.signals.empty() && net.signals.front().first <= now) {
        auto [to, sig] = net.signals.front().second;
        net.signals.pop_front();
        side[to].on_cands(sig, now);
        run_actions(to);
      }
      std::stable_sort(net.in_flight.begin(), net.in_flight.end(), [](auto& a, auto& b) { return a.at < b.at; });
      while (!net.in_flight.empty() && net.in_flight.front().at <= now) {
        auto p = net.in_flight.front();
        net.in_flight.pop_front();
        side[p.to].on_probe(p.from, p.bytes, now);
        run_actions(p.to);
      }
      if (now >= next_tick) {
        next_tick += path::kTick;
        for (int i = 0; i < 2; ++i) {
          side[i].on_tick(now);
          run_actions(i);
        }
      }
    }
  };
  // Only the host starts with a list (as after its start); the client answers it.
  side[0].send_cands(now);
  run_actions(0);
  advance(1s);
  EXPECT_EQ(kind[0], PathKind::DirectLocal);
  EXPECT_EQ(kind[1], PathKind::DirectLocal);

  // 10 % loss does not drop a working path.
  advance(20s);
  EXPECT_EQ(kind[0], PathKind::DirectLocal);
  EXPECT_EQ(kind[1], PathKind::DirectLocal);

  // Cut: both sides back on the relay after the silence rules, not before 3 s.
  net.cut = true;
  advance(2s);
  EXPECT_EQ(kind[0], PathKind::DirectLocal);
  advance(2500ms);
  EXPECT_EQ(kind[0], PathKind::Relay);
  EXPECT_EQ(kind[1], PathKind::Relay);

  // Restored: the lists sent at the fall-back and their probe windows are long gone by now,
  // so the periodic list (every 15 s) brings the path back.
  advance(8s);
  net.cut = false;
  advance(16s);
  EXPECT_EQ(kind[0], PathKind::DirectLocal);
  EXPECT_EQ(kind[1], PathKind::DirectLocal);
}

TEST(PathRules, CandidateTexts) {
  EXPECT_EQ(path::parse_addr("192.168.1.20:5000"), at("192.168.1.20", 5000));
  EXPECT_EQ(path::parse_addr("[2001:db8::1]:9"), at("2001:db8::1", 9));
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3:4", "[::1]", "[::1]:x", "::1:5",
                          "[fe80::1%x]:5", "host:5", "1.2.3.4:+5"})
    EXPECT_EQ(path::parse_addr(bad), std::nullopt) << bad;
  for (auto a : {at("10.0.0.1", 1), at("fd00::1:2", 65535)}) EXPECT_EQ(path::parse_addr(gather::to_text(a)), a);
}

TEST(PathManager, ForceRelayNeverProbesAndDrainsCommands) {
  auto [relay_tx, relay_rx] = rt::channel<mux::RelayPacket>(16);
  auto m = mux::Mux::create(addr::dual_stack_socket().value(), relay_tx).value();
  auto route = mux::Route::make(mux::synthetic(1));
  m->add_route(route);
  Keys k;
  auto [cand_tx, cand_rx] = rt::watch(gather::List{at("10.0.0.2", 5000)});
  auto [cmd_tx, cmd_rx] = rt::channel<path::PathCmd>(path::kCommandQueue);
  auto [path_tx, path_rx] = rt::watch(PathKind::Relay);
  auto [stop_tx, stop_rx] = rt::watch(false);
  std::atomic<int> signals{0};
  auto task = rt::spawn(path::PathManager::run({15s, false, true, m, route, cand_rx, [&](wire::Signal) { ++signals; },
                                                std::move(cmd_rx), std::move(path_tx), k.host},
                                               stop_rx));
  cmd_tx.try_send(path::PathCmd::send_cands());
  cmd_tx.try_send(path::PathCmd::from_peer(wire::cands(k.client.cands_key, k.client.own_role, 1, {"10.0.0.9:7000"})));
  cand_tx.send({at("10.0.0.3", 5000)});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(signals.load(), 0);
  EXPECT_FALSE(route->direct());
  EXPECT_FALSE(task.finished());
  stop_tx.send(false);  // a change to false waits on
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.finished());
  cmd_tx.reset();  // every command sender gone: the task ends
  EXPECT_TRUE(vztest::waitUntil([&] { return task.finished(); }, 2s));
  EXPECT_EQ(path_rx.borrow(), PathKind::Relay);
  m->close();
}

namespace {

// A path manager on an io_context of the test's own, which runs only when the test polls it:
// events fired between two polls are all waiting when the task wakes, as if they had come in
// the same instant.
struct SteppedManager {
  boost::asio::io_context io;
  Keys k;
  std::shared_ptr<mux::Mux> m;
  std::shared_ptr<mux::Route> route = mux::Route::make(mux::synthetic(1));
  rt::WatchSender<gather::List> cands;
  rt::Sender<path::PathCmd> commands;
  rt::WatchSender<bool> stop;
  int signals = 0;  // candidate lists handed to the service
  bool ended = false;
  // The peer's socket: probes come "from" it and the manager's answers reach it.
  boost::asio::ip::udp::socket peer{io, Addr(boost::asio::ip::address_v4::loopback(), 0)};

  explicit SteppedManager(std::shared_ptr<mux::Mux> mux) : m(std::move(mux)), cands(rt::watch(gather::List{}).first),
                                                            stop(rt::watch(false).first) {
    m->add_route(route);
    auto [cmd_tx, cmd_rx] = rt::channel<path::PathCmd>(path::kCommandQueue);
    commands = std::move(cmd_tx);
    path::PathManager pm{1h, true, false, m, route, cands.subscribe(), [this](wire::Signal) { ++signals; },
                         std::move(cmd_rx), rt::watch(PathKind::Relay).first, k.host};
    boost::asio::co_spawn(io, path::PathManager::run(std::move(pm), stop.subscribe()),
                          [this](std::exception_ptr) { ended = true; });
    poll_until([] { return false; }, 20ms);  // it registers its probe queue and waits
    peer.non_blocking(true);
  }
  ~SteppedManager() {
    // The task must be over before its io_context goes: its waits live in the channels.
    stop.send(true);
    poll_until([this] { return ended; });
    m->remove_route(route);
  }

  bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    return vztest::waitUntil(done, limit, [this] {
      io.restart();
      io.poll();
      std::this_thread::sleep_for(1ms);
    });
  }
  void probe_request(std::uint64_t seq) {
    m->on_udp(peer.local_endpoint(), probe::build(k.client.own_id, k.client.own_key, probe::kRequest, seq));
  }
  // The sequences of the answers that reached the peer so far.
  std::set<std::uint64_t> answers;
  void read_answers() {
    std::array<std::uint8_t, 64> buf;
    boost::system::error_code ec;
    for (;;) {
      Addr from;
      auto n = peer.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) return;
      std::array<std::uint8_t, probe::kSize> b{};
      if (n != probe::kSize) continue;
      std::copy_n(buf.begin(), n, b.begin());
      if (b[8] == probe::kAnswer) answers.insert(seq_of(b));
    }
  }
};

}  // namespace

// Two events in the same instant, again and again in a seeded order: a command, a change of
// the gathered list and a probe each get handled however they pair up, and a stop that comes
// together with a command still ends the task.
TEST(PathManager, NoEventIsLostWhenTwoComeAtOnce) {
  auto [relay_tx, relay_rx] = rt::channel<mux::RelayPacket>(16);
  auto m = mux::Mux::create(addr::dual_stack_socket().value(), relay_tx).value();
  std::mt19937 rng(2305);
  {
    SteppedManager s(m);
    int want_signals = 0;
    std::uint64_t seq = 0;
    std::set<std::uint64_t> want_answers;
    for (int step = 0; step < 150; ++step) {
      int kinds[3] = {0, 1, 2};
      std::shuffle(std::begin(kinds), std::end(kinds), rng);
      for (int i = 0; i < 2; ++i) {
        switch (kinds[i]) {
          case 0:
            ASSERT_EQ(s.commands.try_send(path::PathCmd::send_cands()), rt::TrySend::Sent);
            ++want_signals;
            break;
          case 1:
            s.cands.send({at("10.0.0.2", static_cast<std::uint16_t>(1000 + step))});
            ++want_signals;
            break;
          case 2:
            s.probe_request(++seq);
            want_answers.insert(seq);
            break;
        }
      }
      ASSERT_TRUE(s.poll_until([&] {
        s.read_answers();
        return s.signals == want_signals && s.answers == want_answers;
      })) << "step " << step << ": " << s.signals << " of " << want_signals << " lists, " << s.answers.size()
          << " of " << want_answers.size() << " answers";
    }
  }
  for (int trial = 0; trial < 20; ++trial) {
    SteppedManager s(m);
    if (rng() % 2) {
      s.stop.send(true);
      s.commands.try_send(path::PathCmd::send_cands());
    } else {
      s.commands.try_send(path::PathCmd::send_cands());
      s.stop.send(true);
    }
    EXPECT_TRUE(s.poll_until([&] { return s.ended; })) << "trial " << trial;
  }
  m->close();
}

}  // namespace path_test
