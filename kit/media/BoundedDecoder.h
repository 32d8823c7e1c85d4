#pragma once
// A video decoder on a thread of its own, so that a decode that never comes back costs that
// thread and not its caller: past its bound the caller gives the decoder up and goes on.
//
// Threads: `decode` and the destructor from one thread; `interrupt` and `stranded` from any. The
// decoder's thread uses only what it shares with this object and ends once its decode returns; an
// idle one is joined, a busy one is left to end by itself.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "kit/media/VideoDecoding.h"

namespace zuzoze {

class BoundedDecoder {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit BoundedDecoder(std::unique_ptr<VideoDecoder> decoder);
  ~BoundedDecoder();
  BoundedDecoder(const BoundedDecoder&) = delete;
  BoundedDecoder& operator=(const BoundedDecoder&) = delete;

  // The decoder's result, or nothing when it did not come within `limit` by `clock` or the decode
  // was interrupted: the decoder is then lost and takes no more work.
  std::optional<DecodeResult> decode(ByteView accessUnit, std::chrono::milliseconds limit,
                                     const Clock& clock = std::chrono::steady_clock::now);
  // Ends the decode in progress, or the next one, at once with nothing.
  void interrupt();
  bool lost() const;
  // Decoders let go of while their decode still runs, in the whole process: each holds its thread
  // until the decode returns.
  static int stranded();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace zuzoze
