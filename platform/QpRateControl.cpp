#include "platform/QpRateControl.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {
constexpr std::int64_t second = 1'000'000;
constexpr int firstQp = 32;
// A keyframe may take a fifth of a second's budget: sharp enough, and still within the ceiling.
constexpr double keyframeShare = 0.2;
// Overspending is paid back over a quarter of a second.
constexpr double paybackSeconds = 0.25;
// Idle time earns at most a tenth of a second's budget, so the first picture after a pause
// cannot burst.
constexpr double maxCreditSeconds = 0.1;
// The busiest recent content may take at most this share of a second's budget in one picture.
constexpr double maxPictureShare = 0.25;
// How long the busiest recent content is remembered (its weight halves in this time).
constexpr double peakHalfLifeSeconds = 2;
// Shares of changed blocks below this count as this (a picture with one changed block of a
// 1080p picture's 2040 still has its slice header and skip flags).
constexpr double smallestChange = 1.0 / 4096;
// The budget of at most this many pictures that cost next to nothing goes to the next one.
constexpr double maxSavedPictures = 3;
// A keyframe costs about this many times a picture predicted from the one before.
constexpr double keyframeCost = 4;
// How long moving content's complexity per second is remembered (its weight halves in this time).
constexpr double flowHalfLifeSeconds = 0.5;
// The steady QP pays overspending back over this time: shorter, and it swings with each picture.
constexpr double steadyPaybackSeconds = 1;
}  // namespace

QpRateControl::QpRateControl(std::int64_t bitsPerSecond, int fps)
    : bitrate_(std::max<std::int64_t>(bitsPerSecond, 1)), fps_(std::max(fps, 1)) {}

void QpRateControl::setBitrate(std::int64_t bitsPerSecond) {
  bitrate_ = std::max<std::int64_t>(bitsPerSecond, 1);
  debt_ = 0;
  window_.clear();
  windowBits_ = 0;
}

std::int64_t QpRateControl::room() const { return bitrate_ + bitrate_ / 2 - windowBits_; }

double QpRateControl::targetBits(bool keyframe) const {
  const double perPicture = double(bitrate_) / fps_;
  // The pictures since the last one that counted cost next to nothing: their budget is this
  // picture's, up to a few pictures' worth (more, measured on a scrolling terminal, buys one
  // sharp picture and pays for it with blurred ones).
  const double since = lastTelling_ ? double(std::clamp<std::int64_t>(now_ - *lastTelling_, 0, second)) : 0;
  const double budget = std::clamp(double(bitrate_) * since / second, perPicture, maxSavedPictures * perPicture);
  double target = keyframe ? std::max(perPicture, keyframeShare * double(bitrate_)) : budget;
  target -= debt_ / (paybackSeconds * fps_);
  target = std::max(target, perPicture / 8);
  return std::max(std::min(target, double(room())), perPicture / 16);
}

void QpRateControl::expect(double keyframeComplexity) {
  if (keyframeComplexity > 0) expectedI_ = keyframeComplexity;
}

int QpRateControl::pick(std::int64_t timeMicros, bool keyframe, double changed) {
  changed_ = keyframe ? 1 : std::clamp(changed, 0.0, 1.0);
  const double area = std::max(changed_, smallestChange);
  const std::int64_t elapsed = lastTime_ ? std::clamp<std::int64_t>(timeMicros - *lastTime_, 0, second) : second / fps_;
  lastTime_ = timeMicros;
  now_ = timeMicros;
  debt_ = std::max(debt_ - double(bitrate_) * double(elapsed) / second, -maxCreditSeconds * double(bitrate_));
  peak_ *= std::exp2(-double(elapsed) / (peakHalfLifeSeconds * second));
  while (!window_.empty() && window_.front().first <= timeMicros - second) {
    windowBits_ -= window_.front().second;
    window_.pop_front();
  }

  std::optional<double> complexity = keyframe ? complexityI_ : complexityP_;
  if (!complexity && keyframe && complexityP_) complexity = *complexityP_ * keyframeCost;
  if (!complexity && !keyframe && complexityI_) complexity = *complexityI_ / keyframeCost;
  if (!complexity && expectedI_) complexity = keyframe ? *expectedI_ : *expectedI_ / keyframeCost;
  if (!complexity) return firstQp;
  // What this picture's changed blocks are expected to cost at QP 0.
  const double expected = *complexity * area;
  int qp;
  if (!keyframe && flowTime_ > 0) {
    // Moving content: one QP for what the content costs per second, whatever each picture's
    // size and however far apart they come (a QP chasing each picture's share swings, and
    // loses quality at the same rate); only the ceiling holds a picture back.
    const double perSecond = flowComplexity_ / flowTime_ * second;
    const double rate = std::max(double(bitrate_) - debt_ / steadyPaybackSeconds, double(bitrate_) / 8);
    const double ceiling = std::max(double(room()), double(bitrate_) / fps_ / 16);
    qp = std::max(int(std::lround(6 * std::log2(perSecond / rate))), int(std::ceil(6 * std::log2(expected / ceiling))));
  } else {
    qp = int(std::lround(6 * std::log2(expected / targetBits(keyframe))));
  }
  if (!keyframe && lastQp_) {
    // The QP falls by at most 4 (about 1.6 times the bits) a picture: x265's sizes jump where
    // whole areas stop being skipped. Rises are never held back.
    qp = std::max(qp, *lastQp_ - 4);
    // Nor does it fall so far that this picture's change, as busy as the busiest content seen
    // lately, would take more than a quarter of a second's budget: a paused video that plays
    // again, or a still desktop after a scroll, must not burst.
    const double busiest = std::max(peak_, *complexity) * area;
    qp = std::max(qp, int(std::ceil(6 * std::log2(busiest / (maxPictureShare * double(bitrate_))))));
  }
  return std::clamp(qp, minQp, maxQp);
}

void QpRateControl::coded(std::int64_t bits, int qp, bool keyframe) {
  bits = std::max<std::int64_t>(bits, 1);
  // What the picture cost at QP 0, and what all of it would have if every block had changed.
  const double cost = double(bits) * std::exp2(qp / 6.0);
  const double complexity = cost / std::max(changed_, smallestChange);
  // A picture where nothing changed is skipped blocks alone, about the same size at any QP: it
  // tells nothing of the content. Learnt from, it lets the QP fall picture after picture until
  // the next real change costs many pictures' budget.
  if (keyframe || changed_ > 0) {
    auto& learned = keyframe ? complexityI_ : complexityP_;
    learned = learned ? 0.4 * *learned + 0.6 * complexity : complexity;
    if (!keyframe) {
      // The time this picture stands for: since the last one that changed, up to the few
      // pictures whose budget it may take.
      const auto frame = second / fps_;
      const auto stands = lastTelling_ ? std::clamp<std::int64_t>(now_ - *lastTelling_, frame,
                                                                   std::int64_t(maxSavedPictures) * frame)
                                       : frame;
      const double fade = lastFlow_ ? std::exp2(-double(now_ - *lastFlow_) / (flowHalfLifeSeconds * second)) : 0;
      flowComplexity_ = flowComplexity_ * fade + cost;
      flowTime_ = flowTime_ * fade + double(stands);
      lastFlow_ = now_;
    }
    lastQp_ = qp;
    lastTelling_ = now_;
    // Keyframes say little of what predicted pictures cost (a scroll found by motion search
    // costs a small part of a keyframe's quarter): they are kept out.
    if (!keyframe) peak_ = std::max(peak_, complexity);
  }
  debt_ += double(bits);
  window_.emplace_back(now_, bits);
  windowBits_ += bits;
}

}  // namespace platform
