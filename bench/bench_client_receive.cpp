// The client's share of latency: from a video frame arriving on the client's
// link to its decoded picture in the picture sink, per frame, through the real
// client session over the development link on loopback. 1920x1080 HEVC (x265
// ultrafast, zero latency) paced at 60 frames a second; p50 and p99 reported.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <algorithm>
#include <mutex>
#include <thread>

#include "app/client/session/PlimSession.h"
#include "kit/link/tcp/TCPClientLink.h"
#include "kit/link/tcp/TCPHostLink.h"
#include "kit/media/VideoFrame.h"
#include "tests/platform/HevcTestStream.h"

using namespace zuzoze;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 240;
constexpr TCPLinkOptions kOptions{64'000'000, 1.0, 10.0};

// Passes a link session's events on, noting when each video frame arrived.
class TimedLink final : public LinkSession {
 public:
  explicit TimedLink(std::shared_ptr<LinkSession> inner) : inner_(std::move(inner)) {
    reader_ = std::thread([this] {
      while (auto e = inner_->events()->next()) {
        if (e->as<LinkEvent::VideoFrame>()) {
          std::lock_guard l(lock_);
          arrivals.push_back(Clock::now());
        }
        events_->yield(std::move(*e));
      }
      events_->finish();
    });
  }
  ~TimedLink() override {
    inner_->close();
    reader_.join();
  }
  std::string peerName() const override { return inner_->peerName(); }
  std::shared_ptr<AsyncStream<LinkEvent>> events() const override { return events_; }
  Async<void> sendControl(Bytes m) override { return inner_->sendControl(std::move(m)); }
  VideoSendResult sendVideoFrame(Bytes f, bool k) override { return inner_->sendVideoFrame(std::move(f), k); }
  void sendDatagram(Bytes d) override { inner_->sendDatagram(std::move(d)); }
  LinkStats stats() const override { return inner_->stats(); }
  void close() override { inner_->close(); }

  std::mutex lock_;
  std::vector<Clock::time_point> arrivals;

 private:
  std::shared_ptr<LinkSession> inner_;
  std::shared_ptr<AsyncStream<LinkEvent>> events_ = AsyncStream<LinkEvent>::make();
  std::thread reader_;
};

// Notes when each decoded picture reached the sink.
class TimedSink final : public PictureSink {
 public:
  bool needsFlush() override { return false; }
  void flush(bool) override {}
  void enqueue(std::shared_ptr<const DecodedPicture>) override {
    std::lock_guard l(lock);
    pictures.push_back(Clock::now());
  }
  Shown enqueueCompressed(const CompressedSample&) override { return Shown::noDecoder; }
  void setHighDynamicRange(bool) override {}
  std::size_t count() {
    std::lock_guard l(lock);
    return pictures.size();
  }
  std::mutex lock;
  std::vector<Clock::time_point> pictures;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void BM_ClientReceiveToPicture(benchmark::State& state) {
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  static const auto stream = hevc_test::encode(1920, 1080, kFrames, false, "ultrafast", false, true);
  std::vector<std::pair<Bytes, bool>> frames;
  for (std::size_t i = 0; i < stream.accessUnits.size(); ++i) {
    bool key = stream.keyframes[i];
    frames.emplace_back(VideoFrame(static_cast<std::uint32_t>(i), 0, key, 1920, 1080,
                                   key ? stream.parameterSets : std::vector<Bytes>{}, stream.accessUnits[i])
                            .encoded(),
                        key);
  }

  std::vector<double> latencies;
  for (auto _ : state) {
    auto hostLink = TCPHostLink::make("Studio", 0, std::nullopt, std::nullopt, kOptions);
    hostLink->start().get();
    SavedHost saved;
    saved.id = saved.name = "Studio";
    saved.address = "127.0.0.1:" + std::to_string(*hostLink->boundPort());
    auto link = std::make_shared<TimedLink>(TCPClientLink("Desk", kOptions).connect(saved).get());
    auto hostSide = *hostLink->sessions()->next(std::chrono::seconds(10));
    auto sink = std::make_shared<TimedSink>();
    vzclient::PlimServices services;
    services.sink = sink;
    services.holdsWakeLock = false;
    vzclient::PlimHost host;
    host.saved = saved;
    auto session = vzclient::PlimSession::make(host, link, Viewport{1920, 1080, 1, "window"}, {}, false,
                                               std::nullopt, services);
    session->start();

    auto next = Clock::now();
    for (auto& [bytes, key] : frames) {
      hostSide->sendVideoFrame(bytes, key);
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
      QCoreApplication::processEvents();
    }
    auto until = Clock::now() + std::chrono::seconds(10);
    while (sink->count() < frames.size() && Clock::now() < until) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
      std::lock_guard a(link->lock_), b(sink->lock);
      auto n = std::min(link->arrivals.size(), sink->pictures.size());
      for (std::size_t i = 0; i < n; ++i)
        latencies.push_back(std::chrono::duration<double, std::milli>(sink->pictures[i] - link->arrivals[i]).count());
      state.counters["pictures"] = static_cast<double>(sink->pictures.size());
    }
    session.reset();
    hostSide->close();
    hostLink->stop();
  }
  if (latencies.empty()) return state.SkipWithError("no pictures");
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["max_ms"] = percentile(latencies, 1.0);
}

}  // namespace

BENCHMARK(BM_ClientReceiveToPicture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
