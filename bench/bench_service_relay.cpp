// Relay throughput of one rendezvous service process on loopback: for 1, 10 and 100
// concurrent sessions, each client pushes relay batches (16 QUIC-sized packets of 1,200
// bytes) as fast as the service takes them and its host counts what arrives. Reports the
// relayed Mbit/s and packets/s, and the service's CPU (percent of one core) and resident
// memory per session, read from /proc. Below it, the loaded service: thousands of sessions
// paced as video streams (see there).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "link/src/identity.h"
#include "link/src/util.h"
#include "service/Frames.h"
#include "tests/service/NginxProcess.h"
#include "tests/service/RawClient.h"
#include "tests/service/ServiceProcess.h"
#include "tests/service/WsClient.h"

namespace {

using namespace std::chrono_literals;
using derurid::identity::Identity;
constexpr int kPacketsPerBatch = 16;
constexpr std::size_t kPacket = 1200;

// CPU ticks (user + system) and resident kilobytes of a process.
std::pair<long, long> usage(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  return {utime + stime, rss};
}

struct Session {
  derurid::identity::Identity id = derurid::identity::Identity::generate();
  vztest::WsClient host, client;
};

void BM_ServiceRelay(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  vztest::ServiceProcess svc({"--max-rooms", "10000", "--rooms-per-address", "10000", "--joins-per-address", "10000",
                              "--attempt-burst", "10000", "--attempt-rate", "1000"});
  auto idle = usage(svc.pid());
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<Session>();
    std::string room = s->id.id().room();
    if (s->host.connect(svc.port(), "/v1/rooms/" + room + "/host", s->id.host_auth(derurid::util::now_ms() / 1000)) ||
        s->client.connect(svc.port(), "/v1/rooms/" + room + "/join")) {
      state.SkipWithError("could not open the sockets");
      return;
    }
    std::string joined = s->client.recv_text().data;
    auto p = joined.find("\"peer\":\"");
    std::string peer = joined.substr(p + 8, 8);
    s->host.recv_text();  // "join"
    s->host.send_text(R"({"peer":")" + peer + R"(","t":"admit"})");
    s->host.send_text("ping");
    s->host.recv_text();  // "pong": the admit is in
    sessions.push_back(std::move(s));
  }
  std::string batch;
  for (int i = 0; i < kPacketsPerBatch; ++i) {
    batch.push_back(static_cast<char>(kPacket >> 8));
    batch.push_back(static_cast<char>(kPacket & 0xFF));
    batch.append(kPacket, static_cast<char>(i));
  }

  for (auto _ : state) {
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> bytes{0}, messages{0};
    std::vector<std::thread> threads;
    for (auto& s : sessions) {
      threads.emplace_back([&, s = s.get()] {
        while (running) s->client.send_binary(batch);
      });
      threads.emplace_back([&, s = s.get()] {
        while (running) {
          auto m = s->host.recv(100ms);
          if (m.kind == vztest::WsMessage::Binary) {
            bytes += m.data.size() - 4;
            ++messages;
          }
        }
      });
    }
    auto before = usage(svc.pid());
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    auto after = usage(svc.pid());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t got_bytes = bytes, got_messages = messages;
    running = false;
    for (auto& t : threads) t.join();
    state.SetIterationTime(secs);
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    state.counters["Mbit/s"] = static_cast<double>(got_bytes) * 8 / secs / 1e6;
    state.counters["packets/s"] = static_cast<double>(got_messages) * kPacketsPerBatch / secs;
    state.counters["cpu_%"] = static_cast<double>(after.first - before.first) / ticks / secs * 100;
    state.counters["rss_KiB/session"] = static_cast<double>(after.second - idle.second) / n;
  }
}

BENCHMARK(BM_ServiceRelay)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);


// ---------------------------------------------------------------------------------------------
// Many sessions of a video stream's shape: each client relays 180,000 bytes a second to its
// host (50 batches a second of 3 QUIC-sized packets of 1,200 bytes, as a 1.4 Mbit/s stream
// goes out), paced evenly, on one service process or on two behind nginx with the
// repository's configuration (rooms hashed over the two). The load generator speaks the web
// socket frames itself on a few epoll threads once the sockets are open, and reports how busy
// its busiest thread was, so it is seen not to be the limit. Each packet carries its send time:
// the added latency is from the client's send to the host's receive, through the service.
//
// Reported per run: the service's CPU (percent of one core, all processes together), CPU and
// resident memory per session, the share of the offered packets delivered, p50/p99 latency,
// the sessions one core would carry at this CPU per session, and the CPU per relayed message.
//
// Sessions per run: VZ_LOAD_SESSIONS (default 500,1000,2000) for one process,
// VZ_LOAD_NGINX_SESSIONS (default 2000; "0" for none) behind nginx; VZ_LOAD_SECONDS measured
// (default 8), VZ_LOAD_THREADS generator threads (default 4). A full run:
//   VZ_LOAD_SESSIONS=500,1000,2000,3000,4000 VZ_LOAD_NGINX_SESSIONS=2000,4000 VZ_LOAD_SECONDS=20
//     build/bench/bench_service_relay --benchmark_filter=Loaded   (all on one line)
// nginx is the one scripts/install-deps.sh unpacks into .tools/nginx (or the machine's own).

constexpr int kBatchesPerSecond = 50;
constexpr int kLoadPackets = 3;
constexpr std::size_t kLoadPacket = 1200;

std::vector<long> listFromEnv(const char* name, std::vector<long> fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  std::vector<long> out;
  std::stringstream ss(v);
  for (std::string item; std::getline(ss, item, ',');)
    if (long n = std::atol(item.c_str()); n > 0) out.push_back(n);
  return out;
}
// One run per count in `name`. "0" still registers a run, which skips at once: a benchmark
// without arguments has no range(0) to read.
void sessionArgs(benchmark::internal::Benchmark* b, const char* name, std::vector<long> fallback) {
  const auto list = listFromEnv(name, std::move(fallback));
  if (list.empty()) b->Arg(0);
  for (long n : list) b->Arg(n);
}
long numberFromEnv(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && std::atol(v) > 0 ? std::atol(v) : fallback;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One end's socket after the handshake: bytes waiting to go out, bytes read but not parsed.
struct Wire {
  int fd = -1;
  bool host = false;
  std::string out, in;
  bool wantWrite = false;
};

struct LoadSession {
  Identity id = Identity::generate();
  vztest::WsClient host, client;
  Wire hostWire, clientWire;
};

// What the generator's threads counted while `measuring` was set.
struct LoadCounts {
  std::uint64_t offered = 0, delivered = 0, unsent = 0, closed = 0;
  std::vector<std::uint32_t> latency = std::vector<std::uint32_t>(100001);  // 10 µs buckets up to 1 s
  double busiestThreadCpu = 0;
};

class LoadGenerator {
 public:
  LoadGenerator(std::vector<std::unique_ptr<LoadSession>>& sessions, int threads) {
    const int n = int(sessions.size());
    counts_.resize(std::size_t(threads));
    for (int t = 0; t < threads; ++t) {
      std::vector<LoadSession*> mine;
      for (int i = t; i < n; i += threads) mine.push_back(sessions[std::size_t(i)].get());
      threads_.emplace_back([this, mine, t] { run(mine, counts_[std::size_t(t)]); });
    }
  }
  ~LoadGenerator() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  void measure(bool on) { measuring_ = on; }
  // Everything counted, once the threads have stopped.
  LoadCounts stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    LoadCounts all;
    for (auto& c : counts_) {
      all.offered += c.offered;
      all.delivered += c.delivered;
      all.unsent += c.unsent;
      all.closed += c.closed;
      for (std::size_t i = 0; i < all.latency.size(); ++i) all.latency[i] += c.latency[i];
      all.busiestThreadCpu = std::max(all.busiestThreadCpu, c.busiestThreadCpu);
    }
    return all;
  }

 private:
  struct Measured {
    std::int64_t wall = 0, cpu = 0;
  };
  static std::int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

  // A masked client frame (the zero mask leaves the payload as it is).
  static void frame(std::string& out, std::uint8_t opcode, std::string_view payload) {
    out.push_back(char(0x80 | opcode));
    if (payload.size() < 126) {
      out.push_back(char(0x80 | payload.size()));
    } else {
      out.push_back(char(0x80 | 126));
      out.push_back(char(payload.size() >> 8));
      out.push_back(char(payload.size() & 0xFF));
    }
    out.append(4, '\0');
    out.append(payload);
  }

  // Sends what it can; asks for a wake-up when the socket is full.
  static void flush(int ep, Wire& w) {
    while (!w.out.empty()) {
      const ssize_t k = ::send(w.fd, w.out.data(), w.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k <= 0) break;
      w.out.erase(0, std::size_t(k));
    }
    const bool want = !w.out.empty();
    if (want == w.wantWrite) return;
    w.wantWrite = want;
    epoll_event e{};
    e.events = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
    e.data.ptr = &w;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, w.fd, &e);
  }

  // Reads what is there and takes the complete frames: relay batches are counted (and their
  // packets' latencies), pings answered, closes counted.
  void take(Wire& w, LoadCounts& c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      w.in.append(buf, std::size_t(n));
    }
    std::size_t at = 0;
    const auto* b = reinterpret_cast<const std::uint8_t*>(w.in.data());
    while (w.in.size() - at >= 2) {
      const std::uint8_t opcode = b[at] & 0x0F;
      std::uint64_t len = b[at + 1] & 0x7F;
      std::size_t head = 2;
      if (len == 126) {
        if (w.in.size() - at < 4) break;
        len = (std::uint64_t(b[at + 2]) << 8) | b[at + 3];
        head = 4;
      } else if (len == 127) {
        if (w.in.size() - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[at + 2 + std::size_t(i)];
        head = 10;
      }
      if (w.in.size() - at < head + len) break;
      const std::string_view payload(w.in.data() + at + head, std::size_t(len));
      if (opcode == 0x2 && w.host && measuring_) {
        const std::int64_t now = nowNs();
        for (std::size_t p = 4; p + 2 <= payload.size();) {
          const std::size_t size = (std::size_t(std::uint8_t(payload[p])) << 8) | std::uint8_t(payload[p + 1]);
          if (p + 2 + size > payload.size() || size < 8) break;
          std::int64_t sent;
          std::memcpy(&sent, payload.data() + p + 2, 8);
          ++c.delivered;
          c.latency[std::size_t(std::min<std::int64_t>((now - sent) / 10'000, 100'000))]++;
          p += 2 + size;
        }
      } else if (opcode == 0x9) {
        frame(w.out, 0xA, payload);
      } else if (opcode == 0x8) {
        ++c.closed;
      }
      at += head + len;
    }
    w.in.erase(0, at);
  }

  void run(std::vector<LoadSession*> mine, LoadCounts& c) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < mine.size(); ++i) {
      for (Wire* w : {&mine[i]->hostWire, &mine[i]->clientWire}) {
        ::fcntl(w->fd, F_SETFL, ::fcntl(w->fd, F_GETFL) | O_NONBLOCK);
        const int one = 1;  // as the link's own sockets: a batch goes out when written
        ::setsockopt(w->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = w;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, w->fd, &e);
      }
    }
    std::string batch;
    for (int i = 0; i < kLoadPackets; ++i) {
      batch.push_back(char(kLoadPacket >> 8));
      batch.push_back(char(kLoadPacket & 0xFF));
      batch.append(kLoadPacket, char(i));
    }
    // Session k sends at start + round * period + k * period / n.
    const std::int64_t period = 1'000'000'000 / kBatchesPerSecond;
    const std::int64_t start = nowNs();
    const std::size_t n = mine.size();
    std::size_t cursor = 0;
    std::int64_t round = 0;
    auto due = [&] { return start + round * period + std::int64_t(cursor) * period / std::int64_t(n); };
    Measured from{};
    bool was = false;
    std::vector<epoll_event> events(256);
    while (!stop_ && n) {
      if (measuring_ != was) {
        was = measuring_;
        if (was) from = {nowNs(), threadCpuNs()};
        else c.busiestThreadCpu = 100.0 * double(threadCpuNs() - from.cpu) / double(nowNs() - from.wall);
      }
      // What is due within the next millisecond goes now (epoll waits whole milliseconds). A
      // send more than a period late is not made up for: the offered rate stays the streams'
      // rate, the missed batches count as unsent, and reading goes on between sends.
      const std::int64_t now = nowNs();
      for (int sent = 0; due() <= now + 1'000'000 && sent < 64; ++sent) {
        LoadSession* s = mine[cursor];
        if (now - due() > period || s->clientWire.out.size() > (1u << 20)) {
          if (was) c.unsent += kLoadPackets;
        } else {
          for (int i = 0; i < kLoadPackets; ++i) {
            const std::int64_t t = nowNs();
            std::memcpy(batch.data() + std::size_t(i) * (kLoadPacket + 2) + 2, &t, 8);
          }
          frame(s->clientWire.out, 0x2, batch);
          if (was) c.offered += kLoadPackets;
        }
        flush(ep, s->clientWire);
        if (++cursor == n) cursor = 0, ++round;
      }
      const auto wait = due() <= nowNs() + 1'000'000 ? 0 : (due() - nowNs()) / 1'000'000;
      const int k = ::epoll_wait(ep, events.data(), int(events.size()), int(std::min<std::int64_t>(wait, 5)));
      for (int i = 0; i < k; ++i) {
        Wire* w = static_cast<Wire*>(events[std::size_t(i)].data.ptr);
        if (events[std::size_t(i)].events & EPOLLIN) take(*w, c);
        flush(ep, *w);
      }
    }
    ::close(ep);
  }

  std::vector<LoadCounts> counts_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false}, measuring_{false};
};

// Opens `n` sessions through `port`: a host and a client socket each, the client admitted.
std::string openSessions(std::uint16_t port, long n, std::vector<std::unique_ptr<LoadSession>>& out) {
  for (long i = 0; i < n; ++i) {
    auto s = std::make_unique<LoadSession>();
    const std::string room = "/v1/rooms/" + s->id.id().room();
    if (auto r = s->host.connect(port, room + "/host", s->id.host_auth(derurid::util::now_ms() / 1000)))
      return "host " + std::to_string(i) + ": " + std::to_string(r->status) + " " + r->body;
    if (auto r = s->client.connect(port, room + "/join"))
      return "client " + std::to_string(i) + ": " + std::to_string(r->status) + " " + r->body;
    const std::string joined = s->client.recv_text().data;
    const auto p = joined.find("\"peer\":\"");
    if (p == std::string::npos) return "not joined: " + joined;
    s->host.recv_text();  // "join"
    s->host.send_text(R"({"peer":")" + joined.substr(p + 8, 8) + R"(","t":"admit"})");
    s->host.send_text("ping");
    s->host.recv_text();  // "pong": the admit is in
    s->hostWire.fd = s->host.native_handle();
    s->hostWire.host = true;
    s->clientWire.fd = s->client.native_handle();
    out.push_back(std::move(s));
  }
  return {};
}

// nginx's workers: the children of its master process.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

double percentileMs(const std::vector<std::uint32_t>& histogram, double p) {
  std::uint64_t total = 0;
  for (auto v : histogram) total += v;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < histogram.size(); ++i)
    if ((seen += histogram[i]) >= std::uint64_t(p * double(total))) return double(i) / 100;
  return 0;
}

void loadedRun(benchmark::State& state, bool behindNginx) {
  const long n = state.range(0);
  if (n <= 0) return state.SkipWithError("no sessions asked for");
  const int threads = int(numberFromEnv("VZ_LOAD_THREADS", 4));
  const double seconds = double(numberFromEnv("VZ_LOAD_SECONDS", 8));
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // the services started below inherit it
  setrlimit(RLIMIT_NOFILE, &files);
  if (behindNginx && !vztest::haveNginx())
    return state.SkipWithError("no nginx: bash scripts/install-deps.sh unpacks it into .tools/nginx");
  std::vector<std::string> args{"--max-rooms",   "100000", "--rooms-per-address", "100000", "--joins-per-address",
                                "100000",        "--attempt-burst", "100000",       "--attempt-rate", "100000",
                                "--idle-timeout", "3600"};
  if (behindNginx) args.push_back("--trust-forwarded");
  std::vector<std::unique_ptr<vztest::ServiceProcess>> services;
  services.push_back(std::make_unique<vztest::ServiceProcess>(args));
  if (behindNginx) services.push_back(std::make_unique<vztest::ServiceProcess>(args));
  std::optional<vztest::Nginx> nginx;
  if (behindNginx) {
    nginx.emplace(services[0]->port(), services[1]->port());
    if (!nginx->ready()) return state.SkipWithError(("nginx did not start: " + nginx->log()).c_str());
  }
  std::vector<pid_t> servicePids, nginxPids;
  for (auto& s : services) servicePids.push_back(s->pid());
  if (nginx) nginxPids = childrenOf(nginx->pid());
  auto total = [](const std::vector<pid_t>& pids) {
    std::pair<long, long> sum{0, 0};
    for (pid_t p : pids) {
      auto u = usage(p);
      sum.first += u.first;
      sum.second += u.second;
    }
    return sum;
  };
  const auto idle = total(servicePids);

  std::vector<std::unique_ptr<LoadSession>> sessions;
  if (auto why = openSessions(nginx ? nginx->port() : services[0]->port(), n, sessions); !why.empty())
    return state.SkipWithError(("could not open the sessions: " + why).c_str());
  for (auto _ : state) {
    LoadGenerator generator(sessions, threads);
    std::this_thread::sleep_for(2s);  // every session sending, the service's buffers grown
    const auto before = total(servicePids), nginxBefore = total(nginxPids);
    const auto started = std::chrono::steady_clock::now();
    generator.measure(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    generator.measure(false);
    const auto after = total(servicePids), nginxAfter = total(nginxPids);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(50ms);  // the threads note their own CPU
    const auto c = generator.stop();
    state.SetIterationTime(secs);
    const double ticks = double(sysconf(_SC_CLK_TCK));
    const double cpu = double(after.first - before.first) / ticks / secs * 100;
    state.counters["sessions"] = double(n);
    state.counters["service_cpu_%"] = cpu;
    state.counters["cpu_%/session"] = cpu / double(n);
    state.counters["sessions/core"] = cpu > 0 ? double(n) * 100 / cpu : 0;
    // The same cost per relayed message delivered, which a saturated service does not flatter.
    const double messages = double(c.delivered) / kLoadPackets;
    state.counters["cpu_us/message"] = messages > 0 ? cpu / 100 * secs * 1e6 / messages : 0;
    state.counters["rss_KiB/session"] = double(after.second - idle.second) / double(n);
    state.counters["delivered_%"] = c.offered ? 100.0 * double(c.delivered) / double(c.offered) : 0;
    state.counters["relayed_Mbit/s"] = double(c.delivered) * kLoadPacket * 8 / secs / 1e6;
    state.counters["p50_ms"] = percentileMs(c.latency, 0.5);
    state.counters["p99_ms"] = percentileMs(c.latency, 0.99);
    state.counters["generator_busiest_thread_%"] = c.busiestThreadCpu;
    // Batches the generator could not send on time (the service not taking them, or the
    // generator itself behind): the offered load fell short by this share.
    state.counters["unsent_%"] = c.offered + c.unsent ? 100.0 * double(c.unsent) / double(c.offered + c.unsent) : 0;
    state.counters["closed"] = double(c.closed);
    if (nginx) state.counters["nginx_cpu_%"] = double(nginxAfter.first - nginxBefore.first) / ticks / secs * 100;
  }
}

void BM_LoadedService(benchmark::State& state) { loadedRun(state, false); }
void BM_LoadedServicesBehindNginx(benchmark::State& state) { loadedRun(state, true); }

BENCHMARK(BM_LoadedService)
    ->Apply([](benchmark::internal::Benchmark* b) {
      sessionArgs(b, "VZ_LOAD_SESSIONS", {500, 1000, 2000});
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_LoadedServicesBehindNginx)
    ->Apply([](benchmark::internal::Benchmark* b) {
      sessionArgs(b, "VZ_LOAD_NGINX_SESSIONS", {2000});
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// One hostile client beside 400 sessions of the loaded service's shape (VZ_HOSTILE_SESSIONS),
// each kind in a room of its own, on this build's service and, when VZ_REFERENCE_SERVICE_BIN
// names another build's binary (an older one, say), on that one too, side by side:
//   quiet             no hostile client: the reference for the added latency
//   flood_unadmitted  a joiner the host never admitted, writing empty binary frames flat out
//   flood_admitted    an admitted joiner writing 6-byte relay batches flat out (its host reads)
//   ping_no_read      a joiner writing 125-byte pings flat out and reading nothing
//   send_then_close   joiners that send a frame and end their socket with it, one after another
//   stalled_handshake thousands of connections that never send their upgrade request
// Reported: delivered %, p50/p99 latency and what each adds to the quiet run of its build, the
// service's largest resident memory while measured, how long a new host then takes to get in,
// and for send_then_close the share of ends the host heard of as a "leave" within a second.
// The services get 8192 descriptors, as a modest deployment might.

constexpr const char* kHostileKinds[] = {"quiet",         "flood_unadmitted", "flood_admitted",
                                         "ping_no_read",  "send_then_close",  "stalled_handshake"};

// A masked client frame (mask 0).
std::string clientFrame(std::uint8_t opcode, std::string_view payload) {
  std::string out(vzsvc::frames::kMaxHead, '\0');
  out.resize(vzsvc::frames::write_head(out.data(), opcode, payload.size()));
  out[1] = char(out[1] | 0x80);
  out.append(4, '\0');
  return out + std::string(payload);
}

class HostileClient {
 public:
  HostileClient(int kind, std::uint16_t port) : kind_(kind), port_(port) {
    if (kind == 0) return;
    const std::string room = "/v1/rooms/" + id_.id().room();
    if (host_.connect(port, room + "/host", id_.host_auth(derurid::util::now_ms() / 1000))) return;
    ok_ = true;
    if (kind == 5) {
      thread_ = std::thread([this] {
        for (int i = 0; i < 9000 && !stop_; ++i) {
          stalled_.push_back(std::make_unique<vztest::RawClient>());
          if (!stalled_.back()->connect(port_)) break;
        }
      });
      return;
    }
    if (kind == 4) {
      thread_ = std::thread([this, room] { sendThenClose(room); });
      return;
    }
    // A joiner of its own room, admitted unless it is the unadmitted flooder.
    if (joiner_.open(port, room + "/join") != "HTTP/1.1 101 Switching Protocols") return;
    const std::string joined = joiner_.next().payload;
    const auto p = joined.find("\"peer\":\"");
    host_.recv_text();  // "join"
    if (kind != 1 && p != std::string::npos)
      host_.send_text(R"({"peer":")" + joined.substr(p + 8, 8) + R"(","t":"admit"})");
    host_.send_text("ping");
    host_.recv_text();
    const std::string frame = kind == 1   ? clientFrame(0x2, "")
                              : kind == 2 ? clientFrame(0x2, std::string("\x00\x04" "abcd", 6))
                                          : clientFrame(0x9, std::string(125, 'p'));
    std::string chunk;
    while (chunk.size() < 256 * 1024) chunk += frame;
    const int hostFd = host_.native_handle();
    ::fcntl(hostFd, F_SETFL, ::fcntl(hostFd, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this, chunk, hostFd] {
      char sink[65536];
      while (!stop_ && joiner_.send_raw(chunk))
        while (::recv(hostFd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    });
  }
  ~HostileClient() {
    stop_ = true;
    if (joiner_.fd() >= 0) ::shutdown(joiner_.fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return kind_ == 0 || ok_; }
  double leavesSeen() const { return ends_ ? 100.0 * double(leaves_) / double(ends_) : 0; }

 private:
  void sendThenClose(const std::string& room) {
    const int hostFd = host_.native_handle();
    while (!stop_) {
      vztest::RawClient j;
      if (j.open(port_, room + "/join") != "HTTP/1.1 101 Switching Protocols") break;
      if (host_.recv_text(5s).kind != vztest::WsMessage::Text) break;  // "join"
      j.send_raw(clientFrame(0x2, "last"));
      ::shutdown(j.fd(), SHUT_WR);
      ++ends_;
      auto m = host_.recv_text(1s);
      if (m.kind == vztest::WsMessage::Text && m.data.find("\"leave\"") != std::string::npos) ++leaves_;
      else break;  // a leave that does not come stops the series: the next join would be taken for it
      (void)hostFd;
    }
  }

  int kind_;
  std::uint16_t port_;
  Identity id_ = Identity::generate();
  vztest::WsClient host_;
  vztest::RawClient joiner_;
  std::vector<std::unique_ptr<vztest::RawClient>> stalled_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ends_{0}, leaves_{0};
  bool ok_ = false;
  std::thread thread_;
};

void BM_HostileClient(benchmark::State& state) {
  const int kind = int(state.range(0));
  const bool reference = state.range(1) != 0;
  std::string binary;
  if (reference) {
    const char* ref = std::getenv("VZ_REFERENCE_SERVICE_BIN");
    if (!ref || !*ref) return state.SkipWithError("VZ_REFERENCE_SERVICE_BIN names no reference build");
    binary = ref;
  }
  state.SetLabel(std::string(kHostileKinds[kind]) + (reference ? " (reference)" : ""));
  const long n = numberFromEnv("VZ_HOSTILE_SESSIONS", 400);
  const double seconds = double(numberFromEnv("VZ_HOSTILE_SECONDS", 5));
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  vztest::ServiceProcess svc({"--max-rooms", "100000", "--rooms-per-address", "100000", "--joins-per-address",
                              "100000", "--attempt-burst", "100000", "--attempt-rate", "100000", "--idle-timeout",
                              "3600"},
                             true, binary);
  rlimit some{8192, 8192};
  ::prlimit(svc.pid(), RLIMIT_NOFILE, &some, nullptr);
  std::vector<std::unique_ptr<LoadSession>> sessions;
  if (auto why = openSessions(svc.port(), n, sessions); !why.empty())
    return state.SkipWithError(("could not open the sessions: " + why).c_str());
  for (auto _ : state) {
    LoadGenerator generator(sessions, 4);
    std::this_thread::sleep_for(1s);
    auto hostile = std::make_unique<HostileClient>(kind, svc.port());
    if (!hostile->ok()) return state.SkipWithError("the hostile client could not start");
    std::this_thread::sleep_for(1s);  // at full strength
    const auto started = std::chrono::steady_clock::now();
    generator.measure(true);
    long most = 0;
    while (std::chrono::steady_clock::now() - started < std::chrono::duration<double>(seconds)) {
      most = std::max(most, usage(svc.pid()).second);
      std::this_thread::sleep_for(100ms);
    }
    generator.measure(false);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A new host, while the hostile client goes on.
    Identity id = Identity::generate();
    vztest::WsClient late;
    const auto t0 = std::chrono::steady_clock::now();
    const bool in = !late.connect(svc.port(), "/v1/rooms/" + id.id().room() + "/host",
                                  id.host_auth(derurid::util::now_ms() / 1000), 12s);
    const double newHostMs =
        in ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() : -1;
    const double leaves = hostile->leavesSeen();
    std::this_thread::sleep_for(50ms);
    const auto c = generator.stop();
    hostile.reset();
    state.SetIterationTime(secs);
    const double p50 = percentileMs(c.latency, 0.5), p99 = percentileMs(c.latency, 0.99);
    static std::map<bool, std::pair<double, double>> quiet;
    if (kind == 0) quiet[reference] = {p50, p99};
    state.counters["delivered_%"] = c.offered ? 100.0 * double(c.delivered) / double(c.offered) : 0;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    if (quiet.count(reference)) {
      state.counters["p50_added_ms"] = p50 - quiet[reference].first;
      state.counters["p99_added_ms"] = p99 - quiet[reference].second;
    }
    state.counters["service_MiB"] = double(most) / 1024;
    state.counters["new_host_ms"] = newHostMs;
    if (kind == 4) state.counters["leaves_seen_%"] = leaves;
  }
}

BENCHMARK(BM_HostileClient)
    ->ArgNames({"kind", "reference"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int k = 0; k < int(std::size(kHostileKinds)); ++k) b->Args({k, 0})->Args({k, 1});
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
