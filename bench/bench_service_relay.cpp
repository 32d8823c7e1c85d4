// Relay throughput of one rendezvous service process on loopback: for 1, 10 and 100
// concurrent sessions, each client pushes relay batches (16 QUIC-sized packets of 1,200
// bytes) as fast as the service takes them and its host counts what arrives. Reports the
// relayed Mbit/s and packets/s, and the service's CPU (percent of one core) and resident
// memory per session, read from /proc.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "link/src/identity.h"
#include "link/src/util.h"
#include "tests/service/ServiceProcess.h"
#include "tests/service/WsClient.h"

namespace {

using namespace std::chrono_literals;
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

}  // namespace
