#include "kit/media/SoundPlayout.h"

#include <algorithm>
#include <utility>

namespace zuzoze {

SoundPlayout::SoundPlayout(int channels, Decode decode) : channels_(channels), decode_(std::move(decode)) {}

void SoundPlayout::append(const Samples& frame) {
  // Played samples go in batches, not on every read.
  if (readIndex_ > 0 && readIndex_ >= static_cast<std::int64_t>(ready_.size()) / 2) {
    ready_.erase(ready_.begin(), ready_.begin() + readIndex_);
    readIndex_ = 0;
  }
  ready_.insert(ready_.end(), frame.begin(), frame.end());
}

void SoundPlayout::push(std::uint16_t sequence, const Bytes& packet) {
  if (expected_) {
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - *expected_));
    if (d < 0) {
      ++dropped_;
      return;
    }
    if (d > maxConcealed) {
      priming_ = true;
    } else {
      for (int i = 0; i < d; ++i) {
        if (auto filler = decode_(std::nullopt)) {
          append(*filler);
          ++concealed_;
        }
      }
    }
  }
  expected_ = static_cast<std::uint16_t>(sequence + 1);
  auto frame = decode_(packet);
  if (!frame) {
    ++dropped_;
    return;
  }
  ++received_;
  append(*frame);
  const std::int64_t f = frameSize();
  if (buffered() > maxFrames * f) {
    const std::int64_t skip = buffered() - primeFrames * f;
    readIndex_ += skip;
    dropped_ += skip / f;
  }
}

std::int64_t SoundPlayout::pull(std::span<std::int16_t> out) {
  const auto n = static_cast<std::int64_t>(out.size());
  if (priming_) {
    if (buffered() < primeFrames * frameSize()) {
      if (played_) drySamples_ += n;
      std::fill(out.begin(), out.end(), std::int16_t{0});
      return 0;
    }
    priming_ = false;
    gapSamples_ += std::exchange(drySamples_, 0);
  }
  const std::int64_t have = buffered();
  const std::int64_t m = std::min(have, n);
  std::copy_n(ready_.begin() + readIndex_, m, out.begin());
  readIndex_ += m;
  played_ = played_ || m > 0;
  if (have < n) {
    priming_ = true;
    drySamples_ += n - m;
  }
  std::fill(out.begin() + m, out.end(), std::int16_t{0});
  return m;
}

Samples SoundPlayout::pull(std::int64_t count) {
  Samples out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0);
  pull(std::span<std::int16_t>(out));
  return out;
}

}  // namespace zuzoze
