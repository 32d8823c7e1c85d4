// The development TCP link on loopback: throughput of 200 KB video frames and
// round trips of datagrams. The baseline the QUIC link is measured against.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "kit/link/tcp/TCPClientLink.h"
#include "kit/link/tcp/TCPHostLink.h"

using namespace zuzoze;
using namespace std::chrono_literals;

namespace {
struct LoopbackPair {
  std::shared_ptr<TCPHostLink> host;
  std::shared_ptr<LinkSession> hostSide, clientSide;
  std::thread echo;
  std::atomic<std::uint64_t> framesReceived{0};

  explicit LoopbackPair(TCPLinkOptions options) {
    host = TCPHostLink::make("bench-host", 0, std::nullopt, std::nullopt, options);
    host->start().get();
    TCPClientLink client("bench-client", options);
    clientSide = client.connect(client.pair(host->beginPairing().get()).get()).get();
    hostSide = *host->sessions()->next();
    // The host side counts frames and echoes datagrams, as a streaming session's receive loop would.
    echo = std::thread([this] {
      while (auto e = hostSide->events()->next()) {
        if (e->as<LinkEvent::VideoFrame>()) framesReceived.fetch_add(1, std::memory_order_relaxed);
        if (auto* d = e->as<LinkEvent::Datagram>()) hostSide->sendDatagram(d->bytes);
      }
    });
  }
  ~LoopbackPair() {
    clientSide->close();
    echo.join();
    host->stop();
  }
};

void BM_VideoFrames200KB(benchmark::State& state) {
  // 4 MB in flight before frames are refused, as a host on a fast network might allow.
  LoopbackPair pair({4 << 20, 1.0, 5.0});
  const Bytes frame(200 * 1024, 0x5A);
  std::uint64_t sent = 0, dropped = 0;
  for (auto _ : state) {
    // A refused frame waits briefly and goes again as a keyframe, as the encoder would answer.
    while (pair.clientSide->sendVideoFrame(frame, true) == VideoSendResult::dropped) {
      ++dropped;
      std::this_thread::sleep_for(50us);
    }
    ++sent;
  }
  while (pair.framesReceived.load() < sent) std::this_thread::sleep_for(100us);
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * frame.size()));
  state.counters["refusals"] = static_cast<double>(dropped);
}
BENCHMARK(BM_VideoFrames200KB)->UseRealTime()->MinTime(2.0);

void BM_DatagramRoundTrip(benchmark::State& state) {
  LoopbackPair pair({4 << 20, 1.0, 5.0});
  const Bytes datagram(static_cast<std::size_t>(state.range(0)), 0x11);
  auto events = pair.clientSide->events();
  for (auto _ : state) {
    pair.clientSide->sendDatagram(datagram);
    for (;;) {
      auto e = events->next();
      if (!e || e->as<LinkEvent::Datagram>()) break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatagramRoundTrip)->Arg(64)->Arg(1100)->UseRealTime()->Unit(benchmark::kMicrosecond);
}  // namespace
