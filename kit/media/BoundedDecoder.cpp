#include "kit/media/BoundedDecoder.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace zuzoze {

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
    guard.unlock();
    decoder.reset();  // here too, never on the caller's thread
  });
}

BoundedDecoder::~BoundedDecoder() {
  bool idle;
  {
    std::lock_guard guard(shared_->lock);
    shared_->stop = true;
    idle = !shared_->busy;
  }
  shared_->changed.notify_all();
  if (idle)
    thread_.join();
  else
    thread_.detach();
}

std::optional<DecodeResult> BoundedDecoder::decode(ByteView accessUnit, std::chrono::milliseconds limit) {
  std::unique_lock guard(shared_->lock);
  if (shared_->lost || shared_->interrupted) {
    shared_->lost = true;
    return std::nullopt;
  }
  shared_->result.reset();
  shared_->job = Bytes(accessUnit.begin(), accessUnit.end());
  shared_->changed.notify_all();
  shared_->changed.wait_for(guard, limit, [&] { return shared_->result || shared_->interrupted; });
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

bool BoundedDecoder::lost() const {
  std::lock_guard guard(shared_->lock);
  return shared_->lost;
}

}  // namespace zuzoze
