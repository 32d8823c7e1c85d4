// The QUIC session on loopback: goodput of 200 KB video frames, the age of frames sent at 60 fps,
// control-message and datagram round trips, called directly and through the exported C
// interface with the application's bindings and session adapter; beside them the same framing
// over a loopback TCP socket.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "link-bindings/ZuzOzeLink/DerUridSession.h"
#include "link/ffi/bridge.h"
#include "link/src/addr.h"
#include "link/src/mux.h"
#include "link/src/session.h"
#include "link/src/tls.h"

using namespace derurid;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Kind = session::SessionEvent::Kind;

namespace {

template <class T>
T run(rt::Task<T> t) {
  return asio::co_spawn(rt::make_strand(), std::move(t), asio::use_future).get();
}

// One host and one client session over their multiplexers, on a direct loopback path.
struct Link {
  identity::Identity hid = identity::Identity::generate(), cid = identity::Identity::generate();
  std::shared_ptr<mux::Mux> hmux, cmux;
  std::shared_ptr<quic::Endpoint> hep, cep;
  session::Session host, client;
  rt::Receiver<session::SessionEvent> hev, cev;

  // take_events false: the events are left for the bindings' session pump.
  explicit Link(bool take_events = true) {
    auto [htx, hrx] = rt::channel<mux::RelayPacket>(16);
    auto [ctx, crx] = rt::channel<mux::RelayPacket>(16);
    hmux = mux::Mux::create(addr::dual_stack_socket().value(), htx).value();
    cmux = mux::Mux::create(addr::dual_stack_socket().value(), ctx).value();
    auto hr = mux::Route::make(mux::synthetic(1)), cr = mux::Route::make(mux::synthetic(1));
    hmux->add_route(hr);
    cmux->add_route(cr);
    auto lo = [](const mux::Mux& m) { return mux::Addr(asio::ip::make_address("127.0.0.1"), *m.udp_port()); };
    hmux->set_direct(hr, lo(*cmux));
    cmux->set_direct(cr, lo(*hmux));
    hep = quic::Endpoint::create(hmux, tls::endpoint_config(), tls::server_config(hid, std::nullopt).value()).value();
    cep = quic::Endpoint::create(cmux, tls::endpoint_config(), nullptr).value();
    auto cc = cep->connect(cr->address(), tls::client_config(cid, hid.id()).value(), "vuzorud").value();
    auto hc = run(hep->accept())->accept(tls::server_config(hid, cid.id()).value()).value();
    run(cc.established());
    auto ctl = run(session::open_control_stream(cc));
    auto hctl = run(session::accept_control_stream(hc));
    host = session::Session::start({hc, hctl->first, hctl->second, {}, rt::watch(PathKind::Loopback).second, hmux,
                                    nullptr, nullptr, session::VideoBudget{}});
    client = session::Session::start({cc, ctl->first, ctl->second, {}, rt::watch(PathKind::Loopback).second, cmux,
                                      nullptr, nullptr, std::nullopt});
    if (!take_events) return;
    hev = std::move(*host.take_events());
    cev = std::move(*client.take_events());
  }
  static session::SessionEvent next(rt::Receiver<session::SessionEvent>& rx, Kind kind) {
    for (;;) {
      auto e = run(rx.recv());
      if (!e || e->kind == kind) return std::move(*e);
    }
  }
};

Link& link() {
  static Link* l = new Link();
  return *l;
}

// A link of its own whose sessions cross the C interface, as the application holds them.
struct Bridged {
  Link core{false};
  std::shared_ptr<zuzoze::DerUridSession> host = adapt(core.host), client = adapt(core.client);

  static std::shared_ptr<zuzoze::DerUridSession> adapt(session::Session s) {
    auto bound = std::make_shared<DerUrid::Session>(ffi::export_session(std::move(s)));
    auto sink = std::make_shared<zuzoze::SessionEventSink>();
    bound->setDelegate(sink);
    return std::make_shared<zuzoze::DerUridSession>(bound, sink);
  }
  template <class T>
  static T next(const zuzoze::DerUridSession& s) {
    for (;;) {
      auto e = s.events()->next();
      if (!e) throw std::runtime_error("the session ended");
      if (auto* v = e->as<T>()) return std::move(*v);
    }
  }
};

Bridged& bridged() {
  static Bridged* b = new Bridged();
  return *b;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void report_frames(benchmark::State& state, std::uint64_t frames, std::size_t size, double cpu) {
  const double bits = static_cast<double>(frames) * static_cast<double>(size) * 8;
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * size));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["Mbit/s"] = benchmark::Counter(bits / 1e6, benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_Gbit"] = cpu / (bits / 1e9);
}

// Sends 200 KB frames in batches of 8 through `send` (false while the link refuses: it is
// tried again), waits for each batch with `receive` and reports the rate. Each frame is a
// buffer of its own, as the encoder's output is.
template <typename Send, typename Receive>
void video_frames(benchmark::State& state, Send send, Receive receive) {
  const Bytes frame(200'000, 0x5A);
  const int batch = 8;
  std::uint64_t frames = 0;
  double cpu0 = cpu_seconds();
  for (auto _ : state) {
    for (int sent = 0; sent < batch;) {
      if (send(Bytes(frame)))
        ++sent;
      else
        std::this_thread::yield();
    }
    for (int i = 0; i < batch; ++i) receive();
    frames += batch;
  }
  report_frames(state, frames, frame.size(), cpu_seconds() - cpu0);
}

void BM_QuicVideoFrames200KB(benchmark::State& state) {
  auto& l = link();
  video_frames(
      state, [&](const Bytes& f) { return l.host.send_video_frame(f, true) == session::VideoSend::Sent; },
      [&] { Link::next(l.cev, Kind::Video); });
}
BENCHMARK(BM_QuicVideoFrames200KB)->UseRealTime()->MinTime(2.0);

// Frame age at a display's pace: one frame every 1/60 s, as the encoder hands them over,
// timed from the send call to the frame's arrival at the receiving session; p50 and p99.
// A frame that is not the only one in flight waits behind the link's sending window, so
// this shows what the congestion window and pacing add to each frame of a stream.
template <typename Send, typename Receive>
void frame_ages(benchmark::State& state, Send send, Receive receive) {
  const auto size = static_cast<std::size_t>(state.range(0));
  constexpr int kPerRun = 300;
  std::vector<double> ages;
  for (auto _ : state) {
    std::vector<double> got;
    std::thread reader([&] {
      for (int i = 0; i < kPerRun; ++i) {
        Bytes f = receive();
        std::int64_t sent = 0;
        std::memcpy(&sent, f.data(), sizeof sent);
        got.push_back(static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count() - sent) / 1e6);
      }
    });
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerRun; ++i) {
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
      Bytes f(size, static_cast<std::uint8_t>(i));
      const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      std::memcpy(f.data(), &now, sizeof now);
      while (!send(f)) std::this_thread::yield();
    }
    reader.join();
    ages.insert(ages.end(), got.begin(), got.end());
  }
  std::sort(ages.begin(), ages.end());
  auto at = [&](double p) { return ages.empty() ? 0 : ages[std::min(ages.size() - 1, std::size_t(p * ages.size()))]; };
  state.counters["age_p50_ms"] = at(0.5);
  state.counters["age_p99_ms"] = at(0.99);
}

void BM_QuicFrameAge(benchmark::State& state) {
  auto& l = link();
  frame_ages(
      state, [&](const Bytes& f) { return l.host.send_video_frame(f, true) == session::VideoSend::Sent; },
      [&] { return Link::next(l.cev, Kind::Video).data; });
}
BENCHMARK(BM_QuicFrameAge)->Arg(20'000)->Arg(60'000)->Arg(200'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same through the C interface: the adapter's sendVideoFrame and its event stream.
void BM_BindingsVideoFrames200KB(benchmark::State& state) {
  auto& b = bridged();
  video_frames(
      state, [&](Bytes f) { return b.host->sendVideoFrame(std::move(f), true) == zuzoze::VideoSendResult::sent; },
      [&] { Bridged::next<zuzoze::LinkEvent::VideoFrame>(*b.client); });
}
BENCHMARK(BM_BindingsVideoFrames200KB)->UseRealTime()->MinTime(2.0);

void BM_QuicControlRoundTrip(benchmark::State& state) {
  auto& l = link();
  for (auto _ : state) {
    (void)run(l.client.send_control(Bytes(100, 1)));
    auto m = Link::next(l.hev, Kind::Control);
    (void)run(l.host.send_control(std::move(m.data)));
    Link::next(l.cev, Kind::Control);
  }
}
BENCHMARK(BM_QuicControlRoundTrip)->UseRealTime();

// The same through the C interface; each send is awaited, as the application's outbox does.
void BM_BindingsControlRoundTrip(benchmark::State& state) {
  auto& b = bridged();
  for (auto _ : state) {
    b.client->sendControl(Bytes(100, 1)).get();
    auto m = Bridged::next<zuzoze::LinkEvent::Control>(*b.host);
    b.host->sendControl(std::move(m.bytes)).get();
    Bridged::next<zuzoze::LinkEvent::Control>(*b.client);
  }
}
BENCHMARK(BM_BindingsControlRoundTrip)->UseRealTime();

void BM_QuicDatagramRoundTrip(benchmark::State& state) {
  auto& l = link();
  for (auto _ : state) {
    l.client.send_datagram(Bytes(100, 1));
    auto m = Link::next(l.hev, Kind::Datagram);
    l.host.send_datagram(m.data);
    Link::next(l.cev, Kind::Datagram);
  }
}
BENCHMARK(BM_QuicDatagramRoundTrip)->UseRealTime();

// The same round trips driven from a task on the runtime, as the library's own users do:
// without the benchmark thread's hand-offs per message.
constexpr int kTripsPerRun = 50;

rt::Task<session::SessionEvent> next_event(rt::Receiver<session::SessionEvent>* rx, Kind kind) {
  for (;;) {
    auto e = co_await rx->recv();
    if (!e || e->kind == kind) co_return std::move(*e);
  }
}

rt::Task<int> control_trips(Link* l) {
  for (int i = 0; i < kTripsPerRun; ++i) {
    auto sent = co_await l->client.send_control(Bytes(100, 1));
    (void)sent;
    auto m = co_await next_event(&l->hev, Kind::Control);
    auto back = co_await l->host.send_control(std::move(m.data));
    (void)back;
    auto e = co_await next_event(&l->cev, Kind::Control);
    (void)e;
  }
  co_return kTripsPerRun;
}

rt::Task<int> datagram_trips(Link* l) {
  for (int i = 0; i < kTripsPerRun; ++i) {
    l->client.send_datagram(Bytes(100, 1));
    auto m = co_await next_event(&l->hev, Kind::Datagram);
    l->host.send_datagram(m.data);
    auto e = co_await next_event(&l->cev, Kind::Datagram);
    (void)e;
  }
  co_return kTripsPerRun;
}

// Real time per round trip, in microseconds.
void BM_QuicRoundTripInRuntime(benchmark::State& state, rt::Task<int> (*trips_of)(Link*)) {
  auto& l = link();
  std::int64_t trips = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) trips += run(trips_of(&l));
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  state.counters["rtt_us"] = trips > 0 ? us / static_cast<double>(trips) : 0;
}
BENCHMARK_CAPTURE(BM_QuicRoundTripInRuntime, control, &control_trips)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuicRoundTripInRuntime, datagram, &datagram_trips)->UseRealTime();

// --- the same over a loopback TCP connection (length-prefixed frames) ---------------------------

struct Tcp {
  int a = -1, b = -1;
  Tcp() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
    ::listen(l, 1);
    a = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    b = ::accept(l, nullptr, nullptr);
    ::close(l);
    int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  static void write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n) {
      auto w = ::write(fd, p, n);
      if (w <= 0) return;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  static void read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n) {
      auto r = ::read(fd, p, n);
      if (r <= 0) return;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
  }
  static void send_frame(int fd, const Bytes& f) {
    std::uint8_t h[4] = {static_cast<std::uint8_t>(f.size() >> 24), static_cast<std::uint8_t>(f.size() >> 16),
                         static_cast<std::uint8_t>(f.size() >> 8), static_cast<std::uint8_t>(f.size())};
    write_all(fd, h, 4);
    write_all(fd, f.data(), f.size());
  }
  static Bytes recv_frame(int fd) {
    std::uint8_t h[4];
    read_all(fd, h, 4);
    Bytes f(static_cast<std::size_t>(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3]);
    read_all(fd, f.data(), f.size());
    return f;
  }
};

void BM_TcpFrames200KB(benchmark::State& state) {
  Tcp t;
  const Bytes frame(200'000, 0x5A);
  const int batch = 8;
  std::uint64_t frames = 0;
  std::thread reader([&] {
    for (;;) {
      Bytes f = Tcp::recv_frame(t.b);
      if (f.empty()) return;
      Tcp::send_frame(t.b, Bytes{1});
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) Tcp::send_frame(t.a, frame);
    for (int i = 0; i < batch; ++i) Tcp::recv_frame(t.a);
    frames += batch;
  }
  Tcp::send_frame(t.a, Bytes{});
  reader.join();
  ::close(t.a);
  ::close(t.b);
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * frame.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["Mbit/s"] =
      benchmark::Counter(static_cast<double>(frames) * frame.size() * 8 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TcpFrames200KB)->UseRealTime()->MinTime(2.0);

void BM_TcpFrameAge(benchmark::State& state) {
  Tcp t;
  frame_ages(
      state,
      [&](const Bytes& f) {
        Tcp::send_frame(t.a, f);
        return true;
      },
      [&] { return Tcp::recv_frame(t.b); });
  ::close(t.a);
  ::close(t.b);
}
BENCHMARK(BM_TcpFrameAge)->Arg(20'000)->Arg(60'000)->Arg(200'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TcpRoundTrip(benchmark::State& state) {
  Tcp t;
  std::thread echo([&] {
    for (;;) {
      Bytes f = Tcp::recv_frame(t.b);
      if (f.empty()) return;
      Tcp::send_frame(t.b, f);
    }
  });
  const Bytes msg(100, 1);
  for (auto _ : state) {
    Tcp::send_frame(t.a, msg);
    Tcp::recv_frame(t.a);
  }
  Tcp::send_frame(t.a, Bytes{});
  echo.join();
  ::close(t.a);
  ::close(t.b);
}
BENCHMARK(BM_TcpRoundTrip)->UseRealTime();

}  // namespace
