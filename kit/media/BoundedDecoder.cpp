#include "kit/media/BoundedDecoder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace zuzoze {

namespace {
std::atomic<int> strandedCount{0};
}  // namespace

struct BoundedDecoder::Shared {
  std::mutex lock;
  std::condition_variable changed;
  std::unique_ptr<VideoDecoder> decoder;
  std::optional<Bytes> job;  // a copy: a decode given up on may outlive the caller's bytes
  std::optional<DecodeResult> result;
  bool busy = false;
  bool stop = false;
  bool interrupted = false;
  bool lost = false;
  bool stranded = false;  // let go of while busy: counted in strandedCount until the thread ends
};

BoundedDecoder::BoundedDecoder(std::unique_ptr<VideoDecoder> decoder) : shared_(std::make_shared<Shared>()) {
  shared_->decoder = std::move(decoder);
  thread_ = std::thread([shared = shared_] {
    pthread_setname_np(pthread_self(), "kuvclient.codec");
    std::unique_lock guard(shared->lock);
    while (true) {
      shared->changed.wait(guard, [&] { return shared->stop || shared->job; });
      if (shared->stop) break;
      Bytes accessUnit = std::move(*shared->job);
      shared->job.reset();
      shared->busy = true;
      guard.unlock();
      DecodeResult result = shared->decoder->decode(accessUnit);
      guard.lock();
      shared->busy = false;
      shared->result = std::move(result);
      shared->changed.notify_all();
    }
    auto decoder = std::move(shared->decoder);
    const bool stranded = shared->stranded;
    guard.unlock();
    decoder.reset();  // here too, never on the caller's thread
    if (stranded) --strandedCount;
  });
}

BoundedDecoder::~BoundedDecoder() {
  bool idle;
  {
    std::lock_guard guard(shared_->lock);
    shared_->stop = true;
    idle = !shared_->busy;
    if (!idle) {
      shared_->stranded = true;
      ++strandedCount;
    }
  }
  shared_->changed.notify_all();
  if (idle)
    thread_.join();
  else
    thread_.detach();
}

std::optional<DecodeResult> BoundedDecoder::decode(ByteView accessUnit, std::chrono::milliseconds limit,
                                                   const Clock& clock) {
  std::unique_lock guard(shared_->lock);
  if (shared_->lost || shared_->interrupted) {
    shared_->lost = true;
    return std::nullopt;
  }
  shared_->result.reset();
  shared_->job = Bytes(accessUnit.begin(), accessUnit.end());
  shared_->changed.notify_all();
  // The bound is read on `clock` (a test's may stand still); the real wait is sliced so that a
  // clock moved on elsewhere is seen within a slice.
  using Duration = std::chrono::steady_clock::duration;
  constexpr Duration slice = std::chrono::milliseconds(50);
  const auto start = clock();
  const auto answered = [&] { return shared_->result || shared_->interrupted; };
  while (!answered()) {
    const Duration left = limit - (clock() - start);
    if (left <= Duration::zero()) break;
    shared_->changed.wait_for(guard, std::min(left, slice), answered);
  }
  if (!shared_->result) {
    shared_->lost = true;
    return std::nullopt;
  }
  return std::exchange(shared_->result, std::nullopt);
}

void BoundedDecoder::interrupt() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->interrupted = true;
  }
  shared_->changed.notify_all();
}

int BoundedDecoder::stranded() { return strandedCount.load(); }

bool BoundedDecoder::lost() const {
  std::lock_guard guard(shared_->lock);
  return shared_->lost;
}

}  // namespace zuzoze
